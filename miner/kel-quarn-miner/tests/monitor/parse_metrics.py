#!/usr/bin/env python3
"""Parses the miner's /metrics text with prometheus_client's own parser and
checks the figures. Input: --sample PROGRAM (runs it and reads its output),
--file PATH, or --url URL [--token TOKEN]."""
import argparse
import subprocess
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def read(args):
    if args.sample:
        return subprocess.run([args.sample], check=True, capture_output=True, text=True).stdout
    if args.file:
        with open(args.file, encoding="utf-8") as f:
            return f.read()
    req = urllib.request.Request(args.url)
    if args.token:
        req.add_header("Authorization", "Bearer " + args.token)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode("utf-8")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sample")
    p.add_argument("--file")
    p.add_argument("--url")
    p.add_argument("--token")
    args = p.parse_args()
    text = read(args)
    families = {f.name: f for f in text_string_to_metric_families(text)}
    samples = {}
    for f in families.values():
        for s in f.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

    def value(name, **labels):
        return samples[(name, tuple(sorted(labels.items())))]

    # Counters lose their _total suffix in the family name; the samples keep it.
    for name in ("kelquarn_device_attempts", "kelquarn_device_multiply_accumulates",
                 "kelquarn_shares_accepted", "kelquarn_shares_rejected"):
        assert families[name].type == "counter", (name, families[name].type)
    assert families["kelquarn_hashrate"].type == "gauge"
    assert families["kelquarn_build_info"].samples[0].labels["version"] == "0.1.1"
    assert families["kelquarn_build_info"].samples[0].value == 1

    if args.sample:
        # The fixed rig of the sample program.
        assert value("kelquarn_device_attempts_total", device="0") == 1234
        assert value("kelquarn_device_hashrate", device="2", window="60s") == 1.0e12
        assert value("kelquarn_device_temperature_celsius", device="0") == 67
        assert value("kelquarn_device_power_watts", device="0") == 312.5
        assert value("kelquarn_device_fan_ratio", device="0") == 0.72
        assert ("kelquarn_device_temperature_celsius", (("device", "2"),)) not in samples
        assert value("kelquarn_shares_rejected_total", login="user", reason="stale_job") == 3
        assert value("kelquarn_shares_accepted_total", login="devfee") == 3
        assert value("kelquarn_healthy") == 0
        assert value("kelquarn_device_healthy", device="2") == 0
        info = [s for s in families["kelquarn_device_info"].samples if s.labels["device"] == "0"][0]
        assert info.labels["name"] == 'NVIDIA "H100" 80GB\\HBM3', info.labels["name"]
        assert info.labels["kcheckpoint_variant"] == "torvex_native"
    else:
        # A live miner: at least the rig-wide figures are there.
        for w in ("10s", "60s", "15m"):
            assert value("kelquarn_hashrate", window=w) >= 0
        assert any(n == "kelquarn_device_attempts_total" for (n, _) in samples)
    print(f"parsed {len(families)} metric families, {len(samples)} samples")
    return 0


if __name__ == "__main__":
    sys.exit(main())

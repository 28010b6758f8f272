/*
 * Turns a RigSnapshot into two outputs for the API: a JSON summary and Prometheus text exposition.
 * The JSON helpers map each optional to null, so every key is present whether or not its value is
 * known. Exposition builds the metrics text in one string: family() writes the HELP and TYPE
 * header and remembers the name, and each later sample() line reuses that name, so samples must
 * follow their family. metrics_text emits families in a fixed order. Per-device families whose
 * getter has no value for any device are left out entirely, while per-login families always get a
 * header.
 */
#include "kel_quarn_miner/monitor/render.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>

namespace kel_quarn_miner::monitor {
namespace {

using Json = nlohmann::json;

// An empty optional becomes JSON null rather than a missing key, so clients see a stable set of
// fields.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json rates_json(const Rates& r) { return Json{{"10s", r.r10s}, {"60s", r.r60s}, {"15m", r.r15m}}; }

Json telemetry_json(const Telemetry& t) {
  return Json{{"available", t.available},
              {"temperature_c", optional_json(t.temperature_c)},
              {"power_w", optional_json(t.power_w)},
              {"power_limit_w", optional_json(t.power_limit_w)},
              {"fan_percent", optional_json(t.fan_percent)},
              {"sm_clock_mhz", optional_json(t.sm_clock_mhz)},
              {"memory_clock_mhz", optional_json(t.memory_clock_mhz)},
              {"memory_used_bytes", optional_json(t.memory_used_bytes)},
              {"memory_total_bytes", optional_json(t.memory_total_bytes)},
              {"pci_bus_id", optional_json(t.pci_bus_id)}};
}

Json device_json(const DeviceSnapshot& d) {
  Json cc = nullptr;
  // A pair such as (8, 6) is rendered as the string "8.6"; an unknown capability stays null.
  if (d.compute_capability) cc = fmt::format("{}.{}", d.compute_capability->first, d.compute_capability->second);
  Json path{{"tile", d.path.tile},
            {"kcheckpoint_variant", optional_json(d.path.variant)},
            {"variant_reason", optional_json(d.path.variant_reason)},
            {"per_checkpoint_reason", optional_json(d.path.per_checkpoint_reason)}};
  return Json{{"ordinal", d.ordinal},
              {"name", d.name},
              {"compute_capability", cc},
              {"memory_bytes", optional_json(d.memory_bytes)},
              {"kernel", std::move(path)},
              {"attempts", d.attempts},
              {"multiply_accumulates", d.multiply_accumulates},
              {"shares_found", d.shares_found},
              {"hashrate", rates_json(d.hashrate)},
              {"telemetry", telemetry_json(d.telemetry)},
              {"macs_per_joule", optional_json(d.macs_per_joule)},
              {"seconds_since_attempt", d.seconds_since_attempt},
              {"healthy", d.healthy},
              {"history", d.history}};
}

Json login_json(const LoginSnapshot& l) {
  Json job = nullptr;
  if (l.job) {
    job = Json{{"id", l.job->id},
               {"height", optional_json(l.job->height)},
               {"share_nbits", fmt::format("0x{:08x}", l.job->share_nbits)}};
  }
  // Reasons become keys of an object and their counts are summed; a login with no rejections gets
  // {} and a total of 0.
  Json rejected = Json::object();
  std::uint64_t rejected_total = 0;
  for (const auto& [reason, count] : l.rejected) {
    rejected[reason] = count;
    rejected_total += count;
  }
  return Json{{"label", l.label},
              {"user", l.user},
              {"devfee", l.devfee},
              {"connected", l.connected},
              {"seconds_connected", optional_json(l.seconds_connected)},
              {"last_reply_ms", optional_json(l.last_reply_ms)},
              {"accepted", l.accepted},
              {"rejected", std::move(rejected)},
              {"rejected_total", rejected_total},
              {"stale", l.stale},
              {"dropped", l.dropped},
              {"job", std::move(job)}};
}

// Prometheus text: one family at a time, HELP and TYPE before its samples.
class Exposition {
 public:
  // Sets the metric name for every following sample() until the next family() call.
  void family(const std::string& name, const char* type, const std::string& help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    name_ = name;
  }
  // Writes name{k="v",...} value, with label values escaped. For example, labels device=0 and
  // window=10s with value 2.5 give kelquarn_device_hashrate{device="0",window="10s"} 2.5. With no
  // labels the braces are omitted.
  void sample(const std::vector<std::pair<std::string, std::string>>& labels, double value) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out_ += ',';
        out_ += fmt::format("{}=\"{}\"", labels[i].first, escape_label(labels[i].second));
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  // Moves the accumulated text out instead of copying it, so it is called once at the end.
  std::string take() { return std::move(out_); }

 private:
  // Spells non-finite values as NaN, +Inf and -Inf, the forms the text format expects; other
  // values use fmt's shortest form.
  static std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
  }
  std::string out_;
  std::string name_;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

Labels device_labels(const DeviceSnapshot& d) { return {{"device", std::to_string(d.ordinal)}}; }
Labels login_labels(const LoginSnapshot& l) { return {{"login", l.label}}; }

}  // namespace

// Escapes only backslash, double quote and newline, the three characters with meaning inside a
// quoted label value, e.g. a"b → a\"b.
std::string escape_label(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Json summary_json(const RigSnapshot& rig) {
  Json devices = Json::array();
  for (const auto& d : rig.devices) devices.push_back(device_json(d));
  Json logins = Json::array();
  for (const auto& l : rig.logins) logins.push_back(login_json(l));
  // The pool's connection fields come from the first login only; with no logins, connected is
  // false and the timings are null.
  const LoginSnapshot* user = rig.logins.empty() ? nullptr : &rig.logins.front();
  Json pool{{"dialect", rig.pool.dialect},
            {"host", rig.pool.host},
            {"port", rig.pool.port},
            {"tls", rig.pool.tls},
            {"connected", user != nullptr && user->connected},
            {"seconds_connected", user != nullptr ? optional_json(user->seconds_connected) : Json(nullptr)},
            {"last_reply_ms", user != nullptr ? optional_json(user->last_reply_ms) : Json(nullptr)}};
  return Json{{"version", rig.version},
              {"backend", rig.backend},
              {"uptime_s", rig.uptime_s},
              {"pool", std::move(pool)},
              {"logins", std::move(logins)},
              {"hashrate", rates_json(rig.hashrate)},
              {"reported_hashrate", rig.reported_hashrate},
              {"devices", std::move(devices)},
              {"healthy", rig.healthy},
              {"watchdog_s", rig.watchdog_s},
              {"history_step_s", rig.history_step_s}};
}

// A compact single-line dump with a trailing newline.
std::string summary_text(const RigSnapshot& rig) { return summary_json(rig).dump() + "\n"; }

std::string metrics_text(const RigSnapshot& rig) {
  Exposition e;
  e.family("kelquarn_build_info", "gauge", "Miner version and GPU backend.");
  e.sample({{"version", rig.version}, {"backend", rig.backend}}, 1);
  e.family("kelquarn_uptime_seconds", "gauge", "Seconds since the miner started mining.");
  e.sample({}, rig.uptime_s);
  e.family("kelquarn_healthy", "gauge", "1 while every device completed an attempt within its watchdog window.");
  e.sample({}, rig.healthy ? 1 : 0);

  e.family("kelquarn_hashrate", "gauge", "Hash rate of the rig (multiply-accumulates per second) over a window.");
  // One sample per window under a single family, distinguished by the window label.
  for (const auto& [window, value] : {std::pair{"10s", rig.hashrate.r10s}, std::pair{"60s", rig.hashrate.r60s},
                                      std::pair{"15m", rig.hashrate.r15m}}) {
    e.sample({{"window", window}}, value);
  }

  // Checks every device first so a family whose getter has no value on any device is omitted
  // entirely. Devices without a value get no sample line.
  auto per_device = [&](const std::string& name, const char* type, const std::string& help,
                        const std::function<std::optional<double>(const DeviceSnapshot&)>& get) {
    bool any = false;
    for (const auto& d : rig.devices) any = any || get(d).has_value();
    if (!any) return;
    e.family(name, type, help);
    for (const auto& d : rig.devices) {
      if (const auto v = get(d)) e.sample(device_labels(d), *v);
    }
  };
  // Always emitted with value 1, carrying the description in labels. An unknown capability becomes
  // an empty string, and a device without a fused variant is labelled "per-checkpoint".
  e.family("kelquarn_device_info", "gauge", "Device name, compute capability and fingerprint kernel path.");
  for (const auto& d : rig.devices) {
    const std::string cc =
        d.compute_capability ? fmt::format("{}.{}", d.compute_capability->first, d.compute_capability->second) : "";
    e.sample({{"device", std::to_string(d.ordinal)},
              {"name", d.name},
              {"compute_capability", cc},
              {"tile", d.path.tile},
              {"kcheckpoint_variant", d.path.variant.value_or("per-checkpoint")}},
             1);
  }
  per_device("kelquarn_device_attempts_total", "counter", "Attempts completed.",
             [](const DeviceSnapshot& d) { return static_cast<double>(d.attempts); });
  per_device("kelquarn_device_multiply_accumulates_total", "counter", "Multiply-accumulates of completed attempts.",
             [](const DeviceSnapshot& d) { return d.multiply_accumulates; });
  per_device("kelquarn_device_shares_found_total", "counter", "Proofs found and handed to a pool login.",
             [](const DeviceSnapshot& d) { return static_cast<double>(d.shares_found); });
  // Written directly rather than through per_device because each device has three samples, one per
  // window.
  e.family("kelquarn_device_hashrate", "gauge", "Device hash rate (multiply-accumulates per second) over a window.");
  for (const auto& d : rig.devices) {
    for (const auto& [window, value] : {std::pair{"10s", d.hashrate.r10s}, std::pair{"60s", d.hashrate.r60s},
                                        std::pair{"15m", d.hashrate.r15m}}) {
      auto labels = device_labels(d);
      labels.emplace_back("window", window);
      e.sample(labels, value);
    }
  }
  per_device("kelquarn_device_healthy", "gauge", "1 while the device completed an attempt within its watchdog window.",
             [](const DeviceSnapshot& d) { return d.healthy ? 1.0 : 0.0; });
  per_device("kelquarn_device_seconds_since_attempt", "gauge", "Seconds since the device last completed an attempt.",
             [](const DeviceSnapshot& d) { return d.seconds_since_attempt; });
  per_device("kelquarn_device_temperature_celsius", "gauge", "GPU core temperature.",
             [](const DeviceSnapshot& d) { return d.telemetry.temperature_c; });
  per_device("kelquarn_device_power_watts", "gauge", "Power draw.",
             [](const DeviceSnapshot& d) { return d.telemetry.power_w; });
  per_device("kelquarn_device_power_limit_watts", "gauge", "Enforced power limit.",
             [](const DeviceSnapshot& d) { return d.telemetry.power_limit_w; });
  // Converts the percentage to a ratio, e.g. 65 → 0.65.
  per_device("kelquarn_device_fan_ratio", "gauge", "Fan speed as a fraction of its maximum.",
             [](const DeviceSnapshot& d) -> std::optional<double> {
               if (!d.telemetry.fan_percent) return std::nullopt;
               return *d.telemetry.fan_percent / 100.0;
             });
  // Converts megahertz to hertz, e.g. 1800 → 1.8e9.
  per_device("kelquarn_device_sm_clock_hertz", "gauge", "Streaming multiprocessor clock.",
             [](const DeviceSnapshot& d) -> std::optional<double> {
               if (!d.telemetry.sm_clock_mhz) return std::nullopt;
               return *d.telemetry.sm_clock_mhz * 1e6;
             });
  per_device("kelquarn_device_memory_clock_hertz", "gauge", "Memory clock.",
             [](const DeviceSnapshot& d) -> std::optional<double> {
               if (!d.telemetry.memory_clock_mhz) return std::nullopt;
               return *d.telemetry.memory_clock_mhz * 1e6;
             });
  per_device("kelquarn_device_memory_used_bytes", "gauge", "Device memory in use.",
             [](const DeviceSnapshot& d) -> std::optional<double> {
               if (!d.telemetry.memory_used_bytes) return std::nullopt;
               return static_cast<double>(*d.telemetry.memory_used_bytes);
             });
  per_device("kelquarn_device_memory_total_bytes", "gauge", "Device memory size.",
             [](const DeviceSnapshot& d) -> std::optional<double> {
               // Prefers the live total from telemetry and falls back to the size found when the
               // device was identified.
               if (d.telemetry.memory_total_bytes) return static_cast<double>(*d.telemetry.memory_total_bytes);
               if (d.memory_bytes) return static_cast<double>(*d.memory_bytes);
               return std::nullopt;
             });
  per_device("kelquarn_device_macs_per_joule", "gauge", "Multiply-accumulates per joule (60 s rate over power draw).",
             [](const DeviceSnapshot& d) { return d.macs_per_joule; });

  // Unlike per_device, the family header is written even when no login has a value.
  auto per_login = [&](const std::string& name, const char* type, const std::string& help,
                       const std::function<std::optional<double>(const LoginSnapshot&)>& get) {
    e.family(name, type, help);
    for (const auto& l : rig.logins) {
      if (const auto v = get(l)) e.sample(login_labels(l), *v);
    }
  };
  per_login("kelquarn_pool_connected", "gauge", "1 while the login's pool connection is authorized.",
            [](const LoginSnapshot& l) { return l.connected ? 1.0 : 0.0; });
  per_login("kelquarn_pool_last_reply_seconds", "gauge", "Round trip of the login's last answered submission.",
            [](const LoginSnapshot& l) -> std::optional<double> {
              if (!l.last_reply_ms) return std::nullopt;
              return *l.last_reply_ms / 1000.0;
            });
  per_login("kelquarn_shares_accepted_total", "counter", "Shares the pool accepted.",
            [](const LoginSnapshot& l) { return static_cast<double>(l.accepted); });
  // Only reasons with a nonzero count are present in the map, so absent reasons produce no sample.
  e.family("kelquarn_shares_rejected_total", "counter", "Shares the pool rejected, by reason.");
  for (const auto& l : rig.logins) {
    for (const auto& [reason, count] : l.rejected) {
      auto labels = login_labels(l);
      labels.emplace_back("reason", reason);
      e.sample(labels, static_cast<double>(count));
    }
  }
  per_login("kelquarn_shares_stale_total", "counter", "Shares discarded because the pool moved to another header.",
            [](const LoginSnapshot& l) { return static_cast<double>(l.stale); });
  per_login("kelquarn_shares_dropped_total", "counter", "Shares dropped after failed submissions or a full queue.",
            [](const LoginSnapshot& l) { return static_cast<double>(l.dropped); });
  // No sample for a login without a job or whose job has no height.
  per_login("kelquarn_job_height", "gauge", "Height of the login's current job.",
            [](const LoginSnapshot& l) -> std::optional<double> {
              if (!l.job || !l.job->height) return std::nullopt;
              return static_cast<double>(*l.job->height);
            });
  return e.take();
}

}  // namespace kel_quarn_miner::monitor

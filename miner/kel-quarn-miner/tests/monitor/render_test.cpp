/*
 * Tests the renderers of a RigSnapshot. summary_json builds the /summary document and summary_text
 * is its one-line text form. escape_label quotes Prometheus label values, and metrics_text writes
 * the exposition. small_rig fills one device and one login with distinct numbers so each figure
 * can be traced to its source.
 */
#include "kel_quarn_miner/monitor/render.hpp"

#include <gtest/gtest.h>

namespace kel_quarn_miner::monitor {
namespace {

RigSnapshot small_rig() {
  RigSnapshot rig;
  rig.version = "0.1.1";
  rig.backend = "cpu";
  // Only the login sets seconds_connected (12.5), so the pool's figure in the summary is expected
  // to come from it.
  rig.pool = PoolSnapshot{"lucky", "127.0.0.1", 3333, true};
  DeviceSnapshot d;
  d.ordinal = 3;
  d.name = "cpu";
  d.path = KernelPath{"16x16", std::string("ampere"), std::nullopt};
  d.attempts = 10;
  // The three rates differ so a window can be told apart; the 60s key must read the middle value,
  // 2.
  d.hashrate = Rates{1, 2, 3};
  rig.devices.push_back(d);
  LoginSnapshot l;
  l.label = "user";
  l.user = "w.rig";
  l.connected = true;
  l.seconds_connected = 12.5;
  l.accepted = 4;
  // Two reasons that sum to the rejected_total of 3.
  l.rejected = {{"duplicate", 2}, {"stale_job", 1}};
  // The share target is rendered as the hex text "0x1d00ffff", and the empty height is rendered as
  // JSON null.
  l.job = JobSnapshot{"9", std::nullopt, 0x1d00ffff};
  rig.logins.push_back(l);
  return rig;
}

TEST(Summary, CarriesEveryFigureWithSortedKeys) {
  const auto j = summary_json(small_rig());
  EXPECT_EQ(j["pool"]["connected"], true);
  EXPECT_EQ(j["pool"]["seconds_connected"], 12.5);
  EXPECT_EQ(j["logins"][0]["rejected_total"], 3);
  EXPECT_EQ(j["logins"][0]["rejected"]["duplicate"], 2);
  EXPECT_EQ(j["logins"][0]["job"]["share_nbits"], "0x1d00ffff");
  EXPECT_TRUE(j["logins"][0]["job"]["height"].is_null());
  EXPECT_EQ(j["devices"][0]["ordinal"], 3);
  EXPECT_EQ(j["devices"][0]["kernel"]["kcheckpoint_variant"], "ampere");
  EXPECT_EQ(j["devices"][0]["hashrate"]["60s"], 2);
  EXPECT_EQ(j["devices"][0]["telemetry"]["available"], false);
  EXPECT_TRUE(j["devices"][0]["telemetry"]["temperature_c"].is_null());
  const std::string text = summary_text(small_rig());
  EXPECT_EQ(text.back(), '\n');
  // The only newline is the final one, so the text is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // Keys are sorted, so "backend" comes before "devices".
  EXPECT_LT(text.find("\"backend\""), text.find("\"devices\""));
}

TEST(Metrics, LabelValuesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  // Backslash, double quote and newline are each escaped with a backslash; other text is left as
  // is.
  for (const Case& c : {Case{"plain", "plain"}, Case{"a\"b", "a\\\"b"}, Case{"a\\b", "a\\\\b"},
                        Case{"two\nlines", "two\\nlines"}}) {
    EXPECT_EQ(escape_label(c.in), c.out);
  }
}

TEST(Metrics, FamiliesHaveTypeBeforeSamples) {
  const std::string text = metrics_text(small_rig());
  // The TYPE line must come right before its first sample, with the device ordinal 3 as the label.
  EXPECT_NE(text.find("# TYPE kelquarn_device_attempts_total counter\nkelquarn_device_attempts_total{device=\"3\"} 10\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kelquarn_shares_rejected_total{login=\"user\",reason=\"duplicate\"} 2\n"), std::string::npos);
  // No telemetry: no telemetry family at all rather than made-up values.
  EXPECT_EQ(text.find("kelquarn_device_temperature_celsius"), std::string::npos);
}

}  // namespace
}  // namespace kel_quarn_miner::monitor

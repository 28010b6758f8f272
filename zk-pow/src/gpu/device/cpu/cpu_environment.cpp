/*
 * Parses the cpu device's settings from QUARN_CPU_DEVICES and QUARN_CPU_CC at every call, so a
 * change to the environment takes effect at the next query.
 */
#include "cpu_environment.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zk_pow::gpu::device::cpu {
namespace {

// A whole decimal number without sign; nothing otherwise.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  // from_chars accepts a leading minus for signed types, so requiring a first digit keeps "-1"
  // out, along with empty text and leading spaces.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" fails; values out of range fail through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

quarn::Result<unsigned> device_count_from_environment() {
  const char* raw = std::getenv("QUARN_CPU_DEVICES");
  // Unset means one device; an explicit "0" yields zero devices.
  if (raw == nullptr) return 1u;
  auto count = parse_decimal<unsigned>(raw);
  if (!count) return quarn::Error::format("QUARN_CPU_DEVICES must be a device count, got \"{}\"", raw);
  return *count;
}

std::optional<ComputeCapability> compute_capability_from_environment() {
  const char* raw = std::getenv("QUARN_CPU_CC");
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  // Splits at the first dot, so "9.0.1" fails because "0.1" is not a whole number.
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = parse_decimal<int>(text.substr(0, dot));
  auto minor = parse_decimal<int>(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return ComputeCapability{*major, *minor};
}

}  // namespace zk_pow::gpu::device::cpu

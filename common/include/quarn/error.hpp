#pragma once
// Failures are values: an Error carries a top-level message and the chain of
// messages that led to it (outermost first). Functions return Result<T>.

#include <fmt/format.h>

#include <cassert>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarn {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer message; the old message becomes the first cause.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The top-level message: what log lines show.
  const std::string& message() const { return chain_.front(); }
  // Outermost first; chain()[0] == message().
  const std::vector<std::string>& chain() const { return chain_; }

  // "top: cause: root cause" on one line.
  std::string joined() const {
    std::string out = chain_.front();
    for (size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
    return out;
  }

  // What a failed run prints on standard error.
  std::string render() const {
    std::string out = "Error: " + chain_.front();
    if (chain_.size() > 1) {
      out += "\n\nCaused by:";
      for (size_t i = 1; i < chain_.size(); ++i) {
        out += chain_.size() > 2 ? fmt::format("\n    {}: {}", i - 1, chain_[i]) : "\n    " + chain_[i];
      }
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { check(false); return std::get<1>(v_); }
  Error&& error() && { check(false); return std::get<1>(std::move(v_)); }

  // Adds an outer message to a failure; passes a success through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) {
      throw std::logic_error(want_value ? "Result: value() on an error: " + std::get<1>(v_).joined()
                                        : "Result: error() on a value");
    }
  }
  std::variant<T, Error> v_;
};

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unit) {}  // NOLINT
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) throw std::logic_error("Result: value() on an error: " + e_->joined());
  }
  const Error& error() const& {
    if (ok()) throw std::logic_error("Result: error() on a value");
    return *e_;
  }
  Error&& error() && {
    if (ok()) throw std::logic_error("Result: error() on a value");
    return std::move(*e_);
  }
  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(outer));
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace quarn

// Propagates a failure to the caller: QUARN_TRY(auto x, make_x());
#define QUARN_CONCAT_INNER(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_INNER(a, b)
#define QUARN_TRY_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  decl = std::move(tmp).value()
#define QUARN_TRY(decl, expr) QUARN_TRY_IMPL(QUARN_CONCAT(quarn_try_, __LINE__), decl, expr)
// For Result<void>: QUARN_TRY_VOID(do_it());
#define QUARN_TRY_VOID(expr)                                         \
  do {                                                               \
    auto quarn_try_void_ = (expr);                                   \
    if (!quarn_try_void_.ok()) return std::move(quarn_try_void_).error(); \
  } while (0)

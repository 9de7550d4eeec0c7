#pragma once
// Error-or-value return type: every operation gives its value or one error text.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace sorvel {

// Beside the text, the kind of a failure that a caller acts on; the text is
// what is shown either way.
enum class ErrorKind : uint8_t {
    other,
    over_limit,  // outside data passed one of the launcher's bounds
};

template <class T>
class Result;

struct Err {
    std::string text;
    ErrorKind kind = ErrorKind::other;
    explicit Err(std::string t, ErrorKind k = ErrorKind::other) : text(std::move(t)), kind(k) {}
    // The failure of `failed` passed on as it is, or with `context` put
    // before its text; either way its kind goes with it.
    template <class T>
    explicit Err(const Result<T>& failed);
    template <class T>
    Err(std::string context, const Result<T>& failed);
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    ErrorKind error_kind() const { return std::get<1>(v_).kind; }

private:
    std::variant<T, Err> v_;
};

// Result without a value.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Err e) : err_(std::move(e.text)), kind_(e.kind), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return err_; }
    ErrorKind error_kind() const { return kind_; }

private:
    std::string err_;
    ErrorKind kind_ = ErrorKind::other;
    bool failed_ = false;
};

using Status = Result<void>;

template <class T>
Err::Err(const Result<T>& failed) : text(failed.error()), kind(failed.error_kind()) {}

template <class T>
Err::Err(std::string context, const Result<T>& failed)
    : text(std::move(context) + failed.error()), kind(failed.error_kind()) {}

}  // namespace sorvel

#pragma once
// Reading a command's arguments from the page's JSON. Each read answers the value or the text
// the page receives as the rejection; a command reads its arguments in the order it lists them,
// so the first bad one decides, and its body runs only once every one was read.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace command_args {

using nlohmann::json;

// An argument the page must send. T is its type: std::string, bool, double, or json for any
// value, which is read as a reference to the page's own.
template <class T>
struct Required {
  const char* key;
};

// An argument the page may leave out or send as null.
template <class T>
struct Optional {
  const char* key;
};

inline Required<std::string> text(const char* key) { return {key}; }
inline Required<bool> flag(const char* key) { return {key}; }
inline Required<double> number(const char* key) { return {key}; }
inline Required<json> value(const char* key) { return {key}; }
inline Optional<std::string> optional_text(const char* key) { return {key}; }
inline Optional<bool> optional_flag(const char* key) { return {key}; }
inline Optional<json> optional_value(const char* key) { return {key}; }

// The arguments a command reads, in its order.
template <class... Specs>
std::tuple<Specs...> arguments(Specs... specs) {
  return {specs...};
}

// What a read gives the body.
template <class Spec>
struct ValueOf;
template <class T>
struct ValueOf<Required<T>> {
  using type = T;
};
template <>
struct ValueOf<Required<json>> {
  using type = std::reference_wrapper<const json>;
};
template <class T>
struct ValueOf<Optional<T>> {
  using type = std::optional<T>;
};
template <class Spec>
using ValueOfT = typename ValueOf<Spec>::type;

// The member for `key`, or nullptr when the page did not send it.
const json* member(const json& args, const char* key);

skerrow::Err<std::string> missing(std::string_view command, const char* key);
// Values are not quoted back: they may be secrets.
skerrow::Err<std::string> wrong_type(std::string_view command, const char* key, const json& value, const char* expected);

template <class T>
bool has_kind(const json& value) {
  if constexpr (std::is_same_v<T, std::string>) return value.is_string();
  else if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
  else if constexpr (std::is_same_v<T, double>) return value.is_number();
  else return true;
}

template <class T>
const char* kind_name() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else return "a number";
}

template <class T>
Result<ValueOfT<Required<T>>> read(const json& args, std::string_view command, Required<T> spec) {
  const json* found = member(args, spec.key);
  if (!found) return missing(command, spec.key);
  if constexpr (std::is_same_v<T, json>) {
    return std::cref(*found);
  } else {
    if (!has_kind<T>(*found)) return wrong_type(command, spec.key, *found, kind_name<T>());
    return found->get<T>();
  }
}

template <class T>
Result<std::optional<T>> read(const json& args, std::string_view command, Optional<T> spec) {
  const json* found = member(args, spec.key);
  if (!found || found->is_null()) return std::optional<T>();
  if (!has_kind<T>(*found)) return wrong_type(command, spec.key, *found, kind_name<T>());
  return std::optional<T>(found->get<T>());
}

inline Result<std::tuple<>> read_all(const json&, std::string_view) { return std::tuple<>(); }

// Every argument in order, or the rejection of the first that cannot be read.
template <class First, class... Rest>
Result<std::tuple<ValueOfT<First>, ValueOfT<Rest>...>> read_all(const json& args, std::string_view command,
                                                                  const First& first, const Rest&... rest) {
  auto head = read(args, command, first);
  if (!head) return fail(std::move(head).error());
  auto tail = read_all(args, command, rest...);
  if (!tail) return fail(std::move(tail).error());
  return std::tuple_cat(std::tuple<ValueOfT<First>>(std::move(*head)), std::move(*tail));
}

}  // namespace command_args

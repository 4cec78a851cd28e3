/*
 * Finds one argument in the page's JSON and words the rejection when it is absent or of the wrong
 * kind, for the read templates in the header.
 */
#include "app/command_args.h"

namespace command_args {
namespace {

// What the pages' argument types look like when they are wrong.
std::string json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "an unsupported value";
  }
}

}  // namespace

const json* member(const json& args, const char* key) {
  // Arguments that are not an object count as having no keys: a required read then rejects as
  // missing, an optional one comes out empty.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // Points into args, so it is valid only while they live unchanged.
  return it == args.end() ? nullptr : &*it;
}

skerrow::Err<std::string> missing(std::string_view command, const char* key) {
  return fail("command " + std::string(command) + " missing required key " + key);
}

skerrow::Err<std::string> wrong_type(std::string_view command, const char* key, const json& value, const char* expected) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: invalid type: " + json_kind(value) + ", expected " + expected);
}

}  // namespace command_args

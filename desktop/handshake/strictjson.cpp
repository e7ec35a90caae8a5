/*
 * Builds a JSON value from the parser's events, so that a repeated member or too deep nesting can
 * refuse the text while it is still being read. Scalars are placed in the innermost open
 * container; objects and arrays are placed the same way and then stay on a stack until they close.
 * A handler that returns false ends the parse, and the first fault's words become the error.
 */
#include "handshake/strictjson.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace kuv::desktop::handshake {

namespace {

using Json = nlohmann::json;

// Builds the value like nlohmann's own DOM reader, with the checks it lacks.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t& v) override { return Put(Json::binary(std::move(v))); }

  bool start_object(size_t) override { return Open(Json::object()); }
  bool key(string_t& k) override {
    // One set per open container: {"a":{"a":1}} passes, {"a":1,"a":2} is refused.
    if (!keys_.back().insert(k).second) return Fail(fmt::format("duplicate field `{}`", k));
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  // Growing an array may move its elements, but the stack points only at open containers, and an
  // open array's earlier elements are already closed.
  Json* Place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Json v) {
    // Checked before placing: 128 containers may be open at once, the 129th is refused.
    if (stack_.size() >= kJsonDepth) return Fail(fmt::format("nesting deeper than {}", kJsonDepth));
    stack_.push_back(Place(std::move(v)));
    // Arrays get an unused set too, so that Close can pop both stacks alike.
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> ReadStrictJson(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // The last argument makes anything after the value an error.
  if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true)) {
    return std::unexpected(sax.Error().empty() ? std::string("unreadable JSON") : sax.Error());
  }
  return root;
}

// The pointer leads into `object` and lasts no longer than it does. A value that is not an object
// has no members, so it too gives the missing field.
std::expected<const nlohmann::json*, std::string> Member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}

}  // namespace kuv::desktop::handshake

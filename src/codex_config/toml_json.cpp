/*
 * Converts between TOML nodes and JSON values, and writes an edited JSON value back over the TOML
 * it came from. put_json_in_toml builds the new node in a separate table through put_json_kept,
 * which copies old nodes whose JSON form is equal and recurses into tables that differ. Values
 * inside arrays go through push_json_onto_toml, which has no old node to compare with.
 */
#include "codex_config/toml_json.h"

namespace brinvel::codex_config {

namespace {

void push_json_onto_toml(toml::array& a, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      toml::table t;
      for (auto& [k, x] : v.items()) put_json_in_toml(t, k, x);
      a.push_back(std::move(t));
      return;
    }
    case Json::value_t::array: {
      toml::array inner;
      for (auto& x : v) push_json_onto_toml(inner, x);
      a.push_back(std::move(inner));
      return;
    }
    case Json::value_t::string: a.push_back(v.get<std::string>()); return;
    case Json::value_t::boolean: a.push_back(v.get<bool>()); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: a.push_back(v.get<int64_t>()); return;
    case Json::value_t::number_float: a.push_back(v.get<double>()); return;
    // TOML has no null, so a null element is left out and the array gets shorter: [1, null, 2]
    // becomes [1, 2].
    default: return;
  }
}

// `kept`: the node being replaced, or null.
void put_json_kept(toml::table& t, const std::string& key, const Json& v, const toml::node* kept) {
  // Equality is judged on the JSON form, and JSON compares numbers by value: an old 1.0 against a
  // new 1 counts as unchanged and stays a float. A date reads as null, so a null over a date also
  // matches, and the date stays.
  if (kept && json_of_toml(*kept) == v) {
    kept->visit([&](const auto& node) { t.insert_or_assign(key, node); });
    return;
  }
  switch (v.type()) {
    case Json::value_t::object: {
      const toml::table* old = kept ? kept->as_table() : nullptr;
      toml::table member;
      // The member table starts empty and takes only the keys of v, so a key missing from the new
      // object disappears. Each remaining key is paired with its old node, or with null if the old
      // value was no table.
      for (auto& [k, x] : v.items()) put_json_kept(member, k, x, old ? old->get(k) : nullptr);
      t.insert_or_assign(key, std::move(member));
      return;
    }
    case Json::value_t::array: {
      toml::array a;
      for (auto& x : v) push_json_onto_toml(a, x);
      t.insert_or_assign(key, std::move(a));
      return;
    }
    case Json::value_t::string: t.insert_or_assign(key, v.get<std::string>()); return;
    case Json::value_t::boolean: t.insert_or_assign(key, v.get<bool>()); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: t.insert_or_assign(key, v.get<int64_t>()); return;
    case Json::value_t::number_float: t.insert_or_assign(key, v.get<double>()); return;
    default: t.erase(key); return;
  }
}

}  // namespace

Json json_of_toml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json o = Json::object();
    for (auto&& [k, v] : *t) o[std::string(k.str())] = json_of_toml(v);
    return o;
  }
  if (auto a = n.as_array()) {
    Json arr = Json::array();
    for (auto&& v : *a) arr.push_back(json_of_toml(v));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  return Json();
}

void put_json_in_toml(toml::table& t, const std::string& key, const Json& value) {
  // Built aside first: the node being replaced is read while the new one is made.
  toml::table built;
  put_json_kept(built, key, value, t.get(key));
  // An empty `built` means that the value was null and no old node matched it, so the key is
  // removed from t.
  if (auto* n = built.get(key)) n->visit([&](auto& node) { t.insert_or_assign(key, std::move(node)); });
  else t.erase(key);
}

}  // namespace brinvel::codex_config

// A JSON Schema validator for the part of the language that the outputs'
// schema uses: type, const, enum, properties, required,
// additionalProperties, items, oneOf, $ref to "#/$defs/...", minimum and
// maximum, for tests that check records in the process.  A keyword outside
// that part is an error in the schema rather than something silently passed,
// so the schema cannot promise more than the tests check; `pattern` alone is
// passed over here, since the standard library's regular expressions are
// not for the sanitizer builds: the program's outputs are also validated
// with a complete validator (report_tools_test.cpp), which checks it.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace sim::jsonschema {

class SchemaValidator {
 public:
  explicit SchemaValidator(nlohmann::json root) : root_(std::move(root)) {}

  // The problems of `value` against the root schema, each as "path: what";
  // empty when it is valid.
  std::vector<std::string> Validate(const nlohmann::json& value) const {
    std::vector<std::string> errors;
    Check(root_, value, "", &errors);
    return errors;
  }
  // Against a definition of the schema, e.g. "sample".
  std::vector<std::string> Validate(const nlohmann::json& value, const std::string& def) const {
    std::vector<std::string> errors;
    Check(root_.at("$defs").at(def), value, "", &errors);
    return errors;
  }

 private:
  static bool IsType(const nlohmann::json& v, const std::string& type) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_boolean();
    if (type == "null") return v.is_null();
    if (type == "integer") return v.is_number_integer();
    if (type == "number") return v.is_number();
    return false;
  }

  void Check(const nlohmann::json& schema, const nlohmann::json& v, const std::string& path,
             std::vector<std::string>* errors) const {
    static const std::set<std::string> kAnnotations = {"$schema", "$id", "title", "description",
                                                       "$defs"};
    auto fail = [&](const std::string& what) {
      errors->push_back((path.empty() ? "/" : path) + ": " + what);
    };
    for (const auto& [key, rule] : schema.items()) {
      if (kAnnotations.count(key)) continue;
      if (key == "$ref") {
        const std::string ref = rule.get<std::string>();
        const std::string prefix = "#/$defs/";
        if (ref.rfind(prefix, 0) != 0) {
          fail("unsupported reference " + ref);
          continue;
        }
        Check(root_.at("$defs").at(ref.substr(prefix.size())), v, path, errors);
      } else if (key == "type") {
        bool any = false;
        if (rule.is_array()) {
          for (const auto& t : rule) any = any || IsType(v, t.get<std::string>());
        } else {
          any = IsType(v, rule.get<std::string>());
        }
        if (!any) fail("is " + std::string(v.type_name()) + ", not " + rule.dump());
      } else if (key == "const") {
        if (v != rule) fail("is " + v.dump() + ", not " + rule.dump());
      } else if (key == "enum") {
        bool found = false;
        for (const auto& e : rule) found = found || e == v;
        if (!found) fail(v.dump() + " is not one of " + rule.dump());
      } else if (key == "pattern") {
        // Checked by the complete validator (see the file's head).
      } else if (key == "minimum") {
        if (v.is_number() && v.get<double>() < rule.get<double>()) fail("below " + rule.dump());
      } else if (key == "maximum") {
        if (v.is_number() && v.get<double>() > rule.get<double>()) fail("above " + rule.dump());
      } else if (key == "required") {
        if (!v.is_object()) continue;
        for (const auto& name : rule)
          if (!v.contains(name.get<std::string>())) fail("lacks " + name.dump());
      } else if (key == "properties") {
        if (!v.is_object()) continue;
        for (const auto& [name, sub] : rule.items())
          if (v.contains(name)) Check(sub, v.at(name), path + "/" + name, errors);
      } else if (key == "additionalProperties") {
        if (!v.is_object()) continue;
        const nlohmann::json* known =
            schema.contains("properties") ? &schema["properties"] : nullptr;
        for (const auto& [name, sub] : v.items()) {
          if (known && known->contains(name)) continue;
          if (rule.is_boolean()) {
            if (!rule.get<bool>()) fail("has the unknown key \"" + name + "\"");
          } else {
            Check(rule, sub, path + "/" + name, errors);
          }
        }
      } else if (key == "items") {
        if (!v.is_array()) continue;
        for (std::size_t i = 0; i < v.size(); ++i)
          Check(rule, v[i], path + "/" + std::to_string(i), errors);
      } else if (key == "oneOf") {
        int matches = 0;
        std::vector<std::string> why;
        for (const auto& option : rule) {
          std::vector<std::string> sub;
          Check(option, v, path, &sub);
          if (sub.empty()) {
            ++matches;
          } else if (why.empty() || sub.size() < why.size()) {
            why = sub;  // the closest option explains the failure best
          }
        }
        if (matches == 0) {
          fail("matches none of oneOf; closest: " + (why.empty() ? "?" : why.front()));
        } else if (matches > 1) {
          fail("matches " + std::to_string(matches) + " of oneOf");
        }
      } else {
        fail("the schema uses \"" + key + "\", which this validator does not check");
      }
    }
  }

  nlohmann::json root_;
};

}  // namespace sim::jsonschema

#pragma once
// Answer and store helpers for a command test fixture that has `call(name, args)` and the
// application data folder `data`.

#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace commands_test {

template <class Self>
struct CallHelpers {
    // The answer as a value; fails the test when the call was refused.
    tsn::json::Value value_of(const std::string& name, const std::string& args = "{}") {
        const tsn::lib::Reply r = self().call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.json;
        return tsn::json::Value::parse(r.json);
    }
    // The refusal's text, or "" when the call succeeded.
    std::string error_of(const std::string& name, const std::string& args = "{}") {
        const tsn::lib::Reply r = self().call(name, args);
        if (r.ok) return "";
        const tsn::json::Value v = tsn::json::Value::parse(r.json);
        return v.is_string() ? v.get<std::string>() : r.json;
    }
    // A key of a store file as it is on disk; null when the file or the key is missing.
    tsn::json::Value stored(const std::string& file, const std::string& key) const {
        std::ifstream in(static_cast<const Self&>(*this).data / file);
        if (!in) return nullptr;
        const auto doc = tsn::json::Value::parse(in, nullptr, false);
        return doc.is_object() && doc.contains(key) ? doc[key] : tsn::json::Value();
    }

private:
    Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace commands_test

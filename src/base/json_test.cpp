#include "base/json.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolmere {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL is plain", "\x7f", "\"\x7f\""},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"multibyte kept", "\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\""},
      {"stray byte", "a\xff", R"("a\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.8, "0.8"},
      {0.7, "0.7"},
      {1, "1"},
      {1.2000000000000002, "1.2000000000000002"},
      {-0.5, "-0.5"},
      {123456789, "123456789"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-300, "1.5e-300"},
      {2e-10, "2e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, Layout) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    const char* compact;
    const char* indented;
  };
  const Case cases[] = {
      {"empty array", [](JsonWriter& w) { w.beginArray(), w.endArray(); }, "[]", "[]"},
      {"empty object", [](JsonWriter& w) { w.beginObject(), w.endObject(); }, "{}", "{}"},
      {"scalar", [](JsonWriter& w) { w.null(); }, "null", "null"},
      {"list of one entry",
       [](JsonWriter& w) {
         w.beginArray();
         w.beginObject();
         w.member("name", "a");
         w.key("keywords");
         w.beginArray();
         w.string("x");
         w.endArray();
         w.endObject();
         w.endArray();
       },
       R"([{"name":"a","keywords":["x"]}])",
       "[\n  {\n    \"name\": \"a\",\n    \"keywords\": [\n      \"x\"\n    ]\n  }\n]"},
      {"empty containers and scalars as members",
       [](JsonWriter& w) {
         w.beginObject();
         w.key("a");
         w.beginArray();
         w.endArray();
         w.key("b");
         w.beginObject();
         w.endObject();
         w.key("c");
         w.number(1.5);
         w.key("d");
         w.boolean(true);
         w.key("e");
         w.null();
         w.endObject();
       },
       R"({"a":[],"b":{},"c":1.5,"d":true,"e":null})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": 1.5,\n  \"d\": true,\n  \"e\": null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool indented : {false, true}) {
      std::string out;
      JsonWriter w(out, indented);
      c.write(w);
      EXPECT_EQ(out, indented ? c.indented : c.compact);
    }
  }
}

TEST(JsonWriterTest, StringMapKeysInByteOrder) {
  EXPECT_EQ(encodeStringMap({}), "{}");
  EXPECT_EQ(encodeStringMap({{"status", "ok"}, {"\u00e9", "e"}, {"Z", "<"}, {"name", "n"}}),
            R"({"Z":"\u003c","name":"n","status":"ok","é":"e"})");
}

TEST(JsonReaderTest, DecodeStringFields) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string wantName = "-";
    std::string wantDescription = "-";
    std::string wantKind = "-";
  };
  const Case cases[] = {
      {"exact keys", R"({"name":"a","description":"d","kind":"k"})", true, "a", "d", "k"},
      {"folded key", R"({"NAME":"a"})", true, "a"},
      {"kelvin sign folds to k", "{\"\u212Aind\":\"k\"}", true, "-", "-", "k"},
      {"long s folds to s", "{\"de\u017Fcription\":\"d\"}", true, "-", "d"},
      {"later duplicate wins", R"({"name":"a","NAME":"b","name":"c"})", true, "c"},
      {"later folded duplicate wins", R"({"name":"a","Name":"b"})", true, "b"},
      {"null member leaves field", R"({"name":null,"kind":"k"})", true, "-", "-", "k"},
      {"unknown keys of any type ignored", R"({"other":[1,{}],"name":"a"})", true, "a"},
      {"null body", "null", true},
      {"empty object", "{}", true},
      {"escapes decoded", R"({"name":"\u00e9\n\ud83d\ude00"})", true, "\u00e9\n\U0001F600"},
      {"invalid UTF-8 replaced", "{\"name\":\"a\xff\"}", true, "a\uFFFD"},
      {"invalid UTF-8 in key matches nothing", "{\"n\xff\":\"a\"}", true},
      {"trailing garbage unread", R"({"name":"a"} }{ garbage)", true, "a"},
      {"number for string", R"({"name":1})", false},
      {"bool for string", R"({"name":true})", false},
      {"array for string", R"({"name":["a"]})", false},
      {"object for string", R"({"name":{}})", false},
      {"top-level array", R"([{"name":"a"}])", false},
      {"top-level string", R"("a")", false},
      {"empty body", "", false},
      {"whitespace body", " \n", false},
      {"truncated object", R"({"name":"a")", false},
      {"trailing comma", R"({"name":"a",})", false},
      {"lone surrogate", R"({"name":"\ud800"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "-", description = "-", kind = "-";
    const bool ok = decodeStringFields(
        c.body, {{"name", &name}, {"description", &description}, {"kind", &kind}});
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(name, c.wantName);
    EXPECT_EQ(description, c.wantDescription);
    EXPECT_EQ(kind, c.wantKind);
  }
}

TEST(JsonReaderTest, MatchFieldKeyPrefersExactMatch) {
  const std::vector<std::string_view> keys = {"name", "NAME"};
  EXPECT_EQ(matchFieldKey("NAME", keys), 1);
  EXPECT_EQ(matchFieldKey("name", keys), 0);
  EXPECT_EQ(matchFieldKey("Name", keys), 0);
  EXPECT_EQ(matchFieldKey("names", keys), -1);
}

TEST(JsonReaderTest, WholeTextVersusFirstValue) {
  struct Case {
    std::string text;
    bool okFirstValue;
    bool okWholeText;
  };
  const Case cases[] = {
      {" [1] \n", true, true}, {"[1] x", true, false}, {"1 2", true, false}, {"{}{}", true, false},
      {"", false, false},      {"\t ", false, false},  {"[1", false, false}, {"nul", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseJson(c.text, true).has_value(), c.okFirstValue);
    EXPECT_EQ(parseJson(c.text, false).has_value(), c.okWholeText);
  }
}

TEST(JsonReaderTest, KeepsMembersInOrderWithDuplicates) {
  const auto v = parseJson(R"({"b":[1,-2.5,true,null],"a":"s","b":{}})", false);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, JsonValue::Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[1].first, "a");
  EXPECT_EQ(v->members[2].second.kind, JsonValue::Kind::Object);
  const auto& items = v->members[0].second.items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].number, 1);
  EXPECT_EQ(items[1].number, -2.5);
  EXPECT_EQ(items[2].kind, JsonValue::Kind::Bool);
  EXPECT_EQ(items[3].kind, JsonValue::Kind::Null);
}

TEST(JsonReaderTest, NestingDepthLimit) {
  struct Case {
    int depth;
    bool ok;
  };
  const Case cases[] = {{kJsonMaxDepth, true}, {kJsonMaxDepth + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string arrays = std::string(c.depth, '[') + std::string(c.depth, ']');
    const std::string objects = [&] {
      std::string s;
      for (int i = 0; i < c.depth; ++i) s += R"({"a":)";
      return s + "null" + std::string(c.depth, '}');
    }();
    EXPECT_EQ(parseJson(arrays, false).has_value(), c.ok);
    EXPECT_EQ(parseJson(objects, true).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace tolmere

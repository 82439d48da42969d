/*
 * Pins down the exact bytes JsonWriter emits and the texts that the JSON readers accept or reject.
 * Most tests walk a table of inputs and expected results, and name the current row in the failure
 * trace. The two readers are also checked against each other: random bodies go through the
 * streaming decodeStringFields and through a decoder built on parseJson, and the results must
 * agree. Reader tests often write the parsed tree back with writeJsonValue, so that one string
 * comparison covers order, nesting and number spelling. String targets start as "-", which no test
 * expects as a decoded value, so an untouched field can be told from one that was set.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tolmere {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one row holds a NUL byte and needs its length
    // given explicitly.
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

// The rows sit on both sides of the switch to exponent form: 1e-6 is written out as 0.000001 but
// 1e-7 is not, and 1e20 gets all its digits while 1e21 becomes 1e+21. Exponents have no padding
// zeros, a positive one carries a plus sign, and negative zero keeps its sign. Integers too long
// for a double's precision are filled with zeros, as in 123456789012345670000.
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

// Runs the same calls in both layouts. Indented output uses two spaces per level, keeps empty
// containers on one line as [] or {}, and ends without a newline.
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
         // member() writes key and string value in one call; key() must be followed by a value,
         // here the array. Commas and line breaks come from the writer, so the calls never mention
         // them.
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

// Encoded values and objects embedded as they are (compact output only).
TEST(JsonWriterTest, RawValuesAndMembers) {
  // Raw text is copied as it is, but the writer still has to place the separators around it. That
  // is what these rows check.
  const struct {
    const char* name;
    std::function<void(JsonWriter&)> write;
    const char* want;
  } cases[] = {
      {"a value after a key and as an element",
       [](JsonWriter& w) {
         w.beginArray();
         w.raw(R"({"a":1})");
         w.beginObject();
         w.key("b");
         w.raw("[2]");
         w.endObject();
         w.endArray();
       },
       R"([{"a":1},{"b":[2]}])"},
      {"members first, then more",
       [](JsonWriter& w) {
         w.beginObject();
         // rawMembers takes a whole encoded object and contributes what is between its outer
         // braces. The "}" inside a string value must not be mistaken for the closing one.
         w.rawMembers(R"({"a":1,"b":"}"})");
         w.member("c", "x");
         w.endObject();
       },
       R"({"a":1,"b":"}","c":"x"})"},
      {"members after others",
       [](JsonWriter& w) {
         w.beginObject();
         w.member("c", "x");
         w.rawMembers(R"({"a":1})");
         w.endObject();
       },
       R"({"c":"x","a":1})"},
      {"an empty object adds nothing",
       [](JsonWriter& w) {
         w.beginObject();
         // An empty object must not count as a member, or the next one would get a leading comma:
         // {,"c":"x"}.
         w.rawMembers("{}");
         w.member("c", "x");
         w.endObject();
       },
       R"({"c":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, StringMapKeysInByteOrder) {
  EXPECT_EQ(encodeStringMap({}), "{}");
  // The expected order follows the first byte of each key: Z is 0x5A, n is 0x6E, s is 0x73 and é
  // starts with 0xC3. Upper case therefore sorts before lower case, and non-ASCII comes last.
  EXPECT_EQ(encodeStringMap({{"status", "ok"}, {"\u00e9", "e"}, {"Z", "<"}, {"name", "n"}}),
            R"({"Z":"\u003c","name":"n","status":"ok","é":"e"})");
}

// Covers key matching, duplicates, null, and what stops a decode. Members are applied in document
// order, so the last string wins even if an earlier key matched more exactly: name, NAME, name
// with a, b, c gives c. A null never clears a value already set. Values of unmatched members may
// have any type but must still be valid JSON, so a lone surrogate inside one fails the body.
TEST(JsonReaderTest, DecodeStringFields) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // Rows list the fields they expect to be set; the rest keep the default, which means
    // untouched.
    std::string wantName = "-";
    std::string wantDescription = "-";
    std::string wantKind = "-";
  };
  const Case cases[] = {
      {"exact keys", R"({"name":"a","description":"d","kind":"k"})", true, "a", "d", "k"},
      {"folded key", R"({"NAME":"a"})", true, "a"},
      {"kelvin sign folds to k", "{\"\u212Aind\":\"k\"}", true, "-", "-", "k"},
      {"long s folds to s", "{\"de\u017Fcription\":\"d\"}", true, "-", "d"},
      {"capital I with dot folds to nothing",
       "{\"description\":\"first\",\"DESCR\u0130PT\u0130ON\":\"second\"}", true, "-", "first"},
      {"dotless i folds to nothing", "{\"descr\u0131ption\":\"d\",\"k\u0131nd\":\"k\"}", true},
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
      {"only the first value", R"({"name":"a"}{"name":"b"})", true, "a"},
      {"null body then garbage", "null x", true},
      {"escaped key matches", R"({"n\u0061me":"a","\u212Aind":"k"})", true, "a", "-", "k"},
      {"null after a value keeps it", R"({"name":"a","NAME":null})", true, "a"},
      {"nested keys are not fields", R"({"x":{"name":"b","kind":1},"y":[{"name":2}]})", true},
      {"unknown deep values skipped", R"({"pad":[[[0,{"a":[true,null,"s"]}]]],"name":"a"})", true,
       "a"},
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
      {"lone surrogate in a skipped value", R"({"name":"a","x":["\udc00"]})", false},
      {"wrong type after a match", R"({"name":"a","kind":1})", false},
      {"syntax error after a match", R"({"name":"a","x":[})", false},
      {"top-level number", "1", false},
      {"top-level bool", "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "-", description = "-", kind = "-";
    // Targets are written after the parse has succeeded, so a row such as {"name":"a","kind":1}
    // must leave name alone although it matched before the error.
    const bool ok = decodeStringFields(
        c.body, {{"name", &name}, {"description", &description}, {"kind", &kind}});
    EXPECT_EQ(ok, c.ok);
    // A failure leaves every field as it was.
    EXPECT_EQ(name, c.ok ? c.wantName : "-");
    EXPECT_EQ(description, c.ok ? c.wantDescription : "-");
    EXPECT_EQ(kind, c.ok ? c.wantKind : "-");
  }
}

// Keys and strings longer than the parser's buffer, with escapes, reach the
// decoder in several parts.
TEST(JsonReaderTest, DecodeStringFieldsAssemblesParts) {
  std::string longKey, escapedKey, value, escapedValue;
  // Makes a 15000-byte key, its 35000-byte escaped form and a 40000-byte escaped value. The field
  // is registered under the plain key while the body carries the escaped one, so they match only
  // if the parts are joined and decoded first.
  for (int i = 0; i < 5000; ++i) {
    longKey += "k\u00e9";
    escapedKey += "k\\u00e9";
    value += "v\u00e9\xff";
    escapedValue += "v\\u00e9\xff";
  }
  std::string wantValue;
  // The stray byte after each é becomes one replacement character. The decoder repairs UTF-8 once
  // the whole string is joined; done part by part, a character cut at a boundary would be replaced
  // too.
  for (int i = 0; i < 5000; ++i) wantValue += "v\u00e9\uFFFD";
  std::string got, other = "-";
  // The wanted field is second in the list, so a decoder that stored into the wrong slot would
  // change other.
  ASSERT_TRUE(decodeStringFields("{\"" + escapedKey + "\":\"" + escapedValue + "\"}",
                                 {{"other", &other}, {longKey, &got}}));
  EXPECT_EQ(got, wantValue);
  EXPECT_EQ(other, "-");
}

// The tree-based decoder the streaming one replaced: parse everything, then
// walk the top-level members.
std::optional<std::vector<std::optional<std::string>>> referenceDecode(
    std::string_view body, const std::vector<std::string_view>& keys) {
  // Reads the first value and ignores what follows, as decodeStringFields does.
  const std::optional<JsonValue> v = parseJson(body, true);
  if (!v) return std::nullopt;
  // Two levels of optional: an empty outer one means the body was rejected, an empty inner one
  // means no member set that field.
  std::vector<std::optional<std::string>> out(keys.size());
  if (v->kind == JsonValue::Kind::Null) return out;
  if (v->kind != JsonValue::Kind::Object) return std::nullopt;
  // Members come in document order with duplicates kept, so a later match overwrites an earlier
  // one.
  for (const auto& [key, value] : v->members) {
    const int i = matchFieldKey(key, keys);
    // Null is skipped before the type check; otherwise it would count as a wrong type and reject
    // the body.
    if (i < 0 || value.kind == JsonValue::Kind::Null) continue;
    if (value.kind != JsonValue::Kind::String) return std::nullopt;
    out[static_cast<size_t>(i)] = value.string;
  }
  return out;
}

// Random bodies built from the pieces the rules are about (folding keys,
// duplicates, null, wrong types, nesting, escapes, invalid UTF-8, lone
// surrogates, trailing bytes), some of them cut or spliced.
class BodyGenerator {
 public:
  // A fixed seed repeats the same bodies from run to run. The standard does not fix the algorithm
  // of uniform_int_distribution, so another standard library may produce different ones.
  explicit BodyGenerator(unsigned seed) : rng_(seed) {}

  std::string body() {
    std::string out;
    // One body in ten is an arbitrary value, one is null, and the other eight are objects, before
    // the damage done below.
    switch (pick(10)) {
      case 0:
        out = value(0);
        break;
      case 1:
        out = "null";
        break;
      default:
        out = object(0, true);
    }
    if (pick(4) == 0) out += pickOf({"", " ", "x", "{", "]", "\"", " {\"name\":\"z\"}"});
    // pick(size) is at most size - 1, so the cut removes at least one byte and may leave nothing.
    // The empty check is needed because pick(0) would ask for an invalid range.
    if (pick(8) == 0 && !out.empty()) out.resize(pick(static_cast<int>(out.size())));
    // The + 1 allows insertion at the very end and keeps the range valid for an empty body.
    if (pick(8) == 0) out.insert(pick(static_cast<int>(out.size()) + 1), 1, randomByte());
    return out;
  }

 private:
  // Uniform in 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pickOf(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }
  char randomByte() { return static_cast<char>(pick(256)); }

  std::string key() {
    return pickOf({"name", "NAME", "Name", "n\\u0061me", "kind", "\u212Aind", "KIND", "description",
                   "de\u017Fcription", "DESCRIPTION", "other", "", "nam\xff", "\\u00e9"});
  }

  std::string string() {
    return pickOf({R"("")", R"("a")", R"("b\n")", R"("\u00e9\ud83d\ude00")", "\"\xff\xe2\x82\"",
                   R"("\ud800")", R"("\"<&>")", R"("x\u0000y")"});
  }

  std::string value(int depth) {
    // Past depth 3 the choice is limited to the first five cases, which are scalars, so the
    // recursion ends. Above that, strings and arrays have two chances in eight each.
    switch (depth > 3 ? pick(5) : pick(8)) {
      case 0:
      case 1:
        return string();
      case 2:
        return "null";
      case 3:
        // 1e400 does not fit a double but still parses as a number, so it is a type error in a
        // matched member and harmless elsewhere.
        return pickOf({"0", "-1.5e3", "12345678901234567890", "1e400"});
      case 4:
        return pickOf({"true", "false"});
      case 5:
        return object(depth + 1, false);
      default: {
        std::string out = "[";
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          out += value(depth + 1);
        }
        return out + "]";
      }
    }
  }

  // Top-level objects lean to strings and null, so that more bodies decode.
  std::string object(int depth, bool top) {
    std::string out = "{";
    for (int n = pick(6), i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += key();
      out += "\":";
      // For a top-level object this gives a string half the time, null one time in six, and an
      // arbitrary value one time in three.
      out += top && pick(3) != 0 ? (pick(4) == 0 ? "null" : string()) : value(depth + 1);
    }
    return out + "}";
  }

  std::mt19937 rng_;
};

// The decoders differ in one respect that cannot show here: parseJson has a value budget and
// decodeStringFields has none. Generated bodies hold a few hundred values at most, far below that
// budget.
TEST(JsonReaderTest, DecodeStringFieldsAgreesWithTheTreeDecoder) {
  // name and NAME are both fields, so exact matches must be told apart while Name, matching
  // neither exactly, goes to the first.
  const std::vector<std::string_view> keys = {"name", "description", "kind", "NAME"};
  BodyGenerator gen(12345);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = gen.body();
    SCOPED_TRACE(body);
    std::vector<std::string> got(keys.size(), "-");
    std::vector<StringField> fields;
    // The fields point into got, which must not be resized from here on.
    for (size_t k = 0; k < keys.size(); ++k) fields.push_back({keys[k], &got[k]});
    const bool ok = decodeStringFields(body, fields);
    const auto want = referenceDecode(body, keys);
    ASSERT_EQ(ok, want.has_value());
    for (size_t k = 0; k < keys.size(); ++k) {
      // want is dereferenced only when ok is true, which the assertion above has tied to want
      // holding a value.
      ASSERT_EQ(got[k], ok ? want->at(k).value_or("-") : "-") << keys[k];
    }
    decoded += ok;
  }
  // Both outcomes are well represented.
  EXPECT_GT(decoded, 5000);
  // Together the bounds require between a quarter and three quarters of the 20000 bodies to
  // decode. A change to the generator that made nearly all of them pass or fail would leave the
  // comparison with little to prove.
  EXPECT_LT(decoded, 15000);
}

// NAME also folds to the first key, yet yields 1 because exact matches are searched through the
// whole list before folding is tried. Name has no exact match and gets the first folded one.
TEST(JsonReaderTest, MatchFieldKeyPrefersExactMatch) {
  const std::vector<std::string_view> keys = {"name", "NAME"};
  EXPECT_EQ(matchFieldKey("NAME", keys), 1);
  EXPECT_EQ(matchFieldKey("name", keys), 0);
  EXPECT_EQ(matchFieldKey("Name", keys), 0);
  EXPECT_EQ(matchFieldKey("names", keys), -1);
}

// Whitespace around the value belongs to an acceptable whole text; anything else after it is
// accepted only in first-value mode. Incomplete or absent values fail in both.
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

// The tree does not merge duplicates: both b members remain, at positions 0 and 2. Choosing
// between them is left to the caller.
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

TEST(JsonReaderTest, KeepsNumberLiterals) {
  const struct {
    const char* literal;
    double number;
  } cases[] = {
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"12345678901234567890", 12345678901234567890.0},
      {"-0", -0.0},
      {"1.0E+2", 100},
      {"0.1", 0.1},
      {"-12.5e-3", -0.0125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // Puts the literal in four places: a member, an array element, a nested member and a
    // duplicate. For 0.1 the text is {"id":0.1,"a":[0.1,{"b":0.1}],"id":0.1}.
    const std::string text = R"({"id":)" + std::string(c.literal) + R"(,"a":[)" + c.literal +
                             R"(,{"b":)" + c.literal + R"(}],"id":)" + c.literal + "}";
    const auto v = parseJson(text, false);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members[0].second.text, c.literal);
    // -0.0 compares equal to 0.0, so the sign of zero is checked by the literal and the round
    // trip, not here.
    EXPECT_EQ(v->members[0].second.number, c.number);
    std::string out;
    JsonWriter w(out);
    writeJsonValue(w, *v);
    // Holds only because the writer uses the stored literal. Formatted from the double, 1.0E+2
    // would come out as 100 and 1e400 as null.
    EXPECT_EQ(out, text);
  }
}

TEST(JsonWriterTest, WriteJsonValueBuiltInCode) {
  // Leaves text empty, as for a value that was never parsed, so the writer has to format number
  // itself. Infinity and NaN have no JSON form and become null.
  const auto number = [](double d) {
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.number = d;
    return v;
  };
  const struct {
    JsonValue value;
    const char* want;
  } cases[] = {
      {number(1.0), "1"},         {number(-0.5), "-0.5"},
      {number(HUGE_VAL), "null"}, {number(std::nan("")), "null"},
      {JsonValue{}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    JsonWriter w(out);
    writeJsonValue(w, c.value);
    EXPECT_EQ(out, c.want);
  }
  // rawNumber copies the spelling unchanged, while separators and indentation still apply.
  std::string out;
  JsonWriter w(out, true);
  w.beginArray();
  w.rawNumber("1.0E+2");
  w.rawNumber("-0");
  w.endArray();
  EXPECT_EQ(out, "[\n  1.0E+2,\n  -0\n]");
}

// An array of n - 1 zeros (n values in all), padded with spaces to size
// bytes when size is given.
std::string zeros(size_t n, size_t size = 0) {
  std::string s = "[";
  for (size_t i = 1; i < n; ++i) s += i > 1 ? ",0" : "0";
  // One byte is kept back for the closing bracket: zeros(3, 8) has "[0,0", adds three spaces and
  // ends at exactly 8 bytes. A size too small for the zeros has no effect.
  if (size > s.size() + 1) s.append(size - s.size() - 1, ' ');
  return s + "]";
}

TEST(JsonReaderTest, ValueBudget) {
  const size_t n = 30000;
  // 8 * 13616 = 108928 bytes, and 16384 + 108928 / 8 = 30000. One byte less rounds down to a
  // budget of 29999, so the same values no longer fit. The array itself counts as a value.
  const size_t size = 8 * (n - 16384);  // jsonValueBudget(size) == n
  ASSERT_EQ(jsonValueBudget(size), n);
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the budget", zeros(n, size), true},
      {"one byte short of it", zeros(n, size - 1), false},
      {"dense short text", zeros(5000), true},
      {"dense long text", zeros(100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseJson(c.text, false).has_value(), c.ok);
    EXPECT_EQ(parseJson(c.text, true).has_value(), c.ok);
  }
  // A huge size shows the cap; no text of that length is needed, since the budget depends on the
  // size alone.
  EXPECT_EQ(jsonValueBudget(size_t(1) << 40), kJsonMaxValues);
  // decodeStringFields stores no skipped values, so it has no budget.
  std::string name;
  EXPECT_TRUE(
      decodeStringFields(R"({"pad":)" + zeros(300000) + R"(,"name":"a"})", {{"name", &name}}));
  EXPECT_EQ(name, "a");
}

// The filter applies to keys of the top-level object: an id nested in a dropped member goes with
// it, and a kept member keeps its whole subtree. A top-level array has no such keys and is stored
// in full.
TEST(JsonReaderTest, ParseJsonMembersKeepsOnlyTheNamedTopLevelMembers) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    const char* kept;  // the kept value written back
  } cases[] = {
      {"keeps in order with duplicates", R"({"id":1,"x":{"id":2},"method":"m","id":"s"})", true,
       R"({"id":1,"method":"m","id":"s"})"},
      {"nested members stay whole", R"({"id":{"x":[1,{"y":2}]},"z":3})", true,
       R"({"id":{"x":[1,{"y":2}]}})"},
      {"skipped values are still checked", R"({"id":1,"x":[1,}})", false, ""},
      {"lone surrogate in a skipped value", R"({"id":1,"x":"\ud800"})", false, ""},
      {"not an object", "[1,2]", true, "[1,2]"},
      {"skipped values cost no budget", R"({"params":)" + zeros(300000) + R"(,"id":7})", true,
       R"({"id":7})"},
  };
  // Refers to the last row by index, so rows added before it must shift the number. The same text
  // has to fail without the filter, or the row would prove nothing about the budget.
  EXPECT_FALSE(parseJson(cases[5].text, false)) << "the budget holds for the whole tree";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = parseJsonMembers(c.text, false, {"id", "method"});
    ASSERT_EQ(v.has_value(), c.ok);
    // Rejected rows have no tree to write back; their kept text is not compared.
    if (!c.ok) continue;
    std::string out;
    JsonWriter w(out);
    writeJsonValue(w, *v);
    EXPECT_EQ(out, c.kept);
  }
}

// Tests the last depth accepted and the first one refused, for arrays, for objects and for a
// member that decodeStringFields skips.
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
      // For depth 2 this builds {"a":{"a":null}}; the innermost null is a scalar and adds no
      // level.
      for (int i = 0; i < c.depth; ++i) s += R"({"a":)";
      return s + "null" + std::string(c.depth, '}');
    }();
    EXPECT_EQ(parseJson(arrays, false).has_value(), c.ok);
    EXPECT_EQ(parseJson(objects, true).has_value(), c.ok);
    // The enclosing object takes one level, hence depth - 1 brackets. The parser enforces the
    // limit itself, so it holds even for values that are not stored.
    const std::string inObject =
        "{\"x\":" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
    std::string name;
    EXPECT_EQ(decodeStringFields(inObject, {{"name", &name}}), c.ok);
  }
}

}  // namespace
}  // namespace tolmere

/*
 * Holds the JSON layer to exact output and to parts of its error messages. The sample record, enum
 * and tagged variant defined first are read along three paths: straight from text, from a parsed
 * Value, and from a buffered Node. The paths differ in how they treat repeated keys, overlong
 * arrays and numeric tags, so several tables name the path in each row. Later tests cover numbers,
 * string escapes, instants and fixed-length arrays. The tests share only these types, the sample
 * text and small helpers, and can run in any order.
 */
#include <gtest/gtest.h>

#include "ov/core/json.hpp"
#include "ov/core/model/actor.hpp"

using namespace ov_core;
using namespace ov_core::json;

namespace {

// The values 0 to 2 are the positions in the name tables of EnumNames below, so a new enumerator
// needs an entry at the same place in both tables.
enum class Shade { Light, DarkGrey, Model3D };

// A record with fields of many kinds: text, integer, both float widths, optional, enum, nested
// record and free-form value. The order in json_fields is the order of the written text and also
// of the elements when the record is read from an array, so moving a field breaks the expected
// strings.
struct Sample {
  std::string name;
  int64_t frames = 0;
  float progress = 0;
  double cost = 0;
  std::optional<std::string> note;
  Shade shade = Shade::Light;
  model::Actor by;
  Value params;
  std::optional<std::string> hidden;
  static constexpr std::string_view json_name = "Sample";
  // An absent `note` is written as null, while an absent `hidden` is left out of the output
  // altogether. It still counts as the ninth element of the array form.
  static auto json_fields() {
    return std::tuple{field("name", &Sample::name),         field("frames", &Sample::frames),
                      field("progress", &Sample::progress), field("cost", &Sample::cost),
                      field("note", &Sample::note),         field("shade", &Sample::shade),
                      field("by", &Sample::by),             field("params", &Sample::params),
                      field_omit_absent("hidden", &Sample::hidden)};
  }
};

// The four alternatives carry their own json_tag, the text that selects them under the tag key of
// the variant.
struct AltA {
  std::string path;
  static constexpr std::string_view json_tag = "alt_a";
  static constexpr std::string_view json_name = "AltA";
  static auto json_fields() { return std::tuple{field("path", &AltA::path)}; }
};
struct AltB {
  int32_t x = 0;
  int32_t y = 0;
  static constexpr std::string_view json_tag = "alt_b";
  static constexpr std::string_view json_name = "AltB";
  static auto json_fields() { return std::tuple{field("x", &AltB::x), field("y", &AltB::y)}; }
};
// Has no fields, so its written form is the tag alone.
struct AltC {
  static constexpr std::string_view json_tag = "alt_c";
  static constexpr std::string_view json_name = "AltC";
  static auto json_fields() { return std::tuple{}; }
};
// The field with a default stands between two required ones, which lets the array rows show how a
// gap in the middle is counted.
struct AltD {
  std::string from;
  std::string port;
  std::string to;
  static constexpr std::string_view json_tag = "alt_d";
  static constexpr std::string_view json_name = "AltD";
  static auto json_fields() {
    // The function supplies "out" when the key is missing. A null is not a missing key and is
    // refused as not being a string.
    return std::tuple{field("from", &AltD::from), field_default("port", &AltD::port, [] { return std::string("out"); }),
                      field("to", &AltD::to)};
  }
};
using Kind = std::variant<AltA, AltB, AltC, AltD>;

}  // namespace

// A specialisation has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed here and opened again afterwards. It also has to come before the first use
// of the type by the readers and writers.
template <>
struct ov_core::json::EnumNames<Shade> {
  static constexpr std::string_view name = "Shade";
  // `names` is what JSON carries and `display` is the other text; both are indexed by the value of
  // the enumerator. The last name splits before the capital D only, not before the digit.
  static constexpr std::array<std::string_view, 3> names{"light", "dark_grey", "model3_d"};
  static constexpr std::array<std::string_view, 3> display{"Light", "DarkGrey", "Model3D"};
};
template <>
struct ov_core::json::TaggedEnum<Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::string_view tag = "kind";
};

namespace {

// The tests cut pieces out of this text by exact match and put others in front, so its spelling,
// its spacing and `name` being the first key all matter. The keys of `params` are out of order on
// purpose to show the sorting.
const char* kSampleText =
    R"({"name":"n","frames":5,"progress":0.1,"cost":3.0,"note":null,"shade":"dark_grey","by":{"type":"agent","id":"a"},"params":{"z":1,"a":[1.5,2]}})";

// A successful read becomes "<ok>", which matches none of the expected messages, so a text
// accepted by mistake fails the search and shows up in the output.
std::string err_of(const Result<Sample>& r) { return r ? std::string("<ok>") : r.error().message; }

}  // namespace

// The text form follows json_fields, while the value form sorts keys at every level. `params` is a
// Value already, so its keys come out sorted in both. The 32-bit 0.1 prints as "0.1" in text, but
// the value form holds it as a double and shows 0.10000000149011612.
TEST(JsonForms, TextKeepsDeclarationOrderValueSortsKeys) {
  auto s = from_text<Sample>(kSampleText);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(to_text(*s),
            R"({"name":"n","frames":5,"progress":0.1,"cost":3.0,"note":null,"shade":"dark_grey","by":{"type":"agent","id":"a"},"params":{"a":[1.5,2],"z":1}})");
  EXPECT_EQ(print(to_value(*s)),
            R"({"by":{"id":"a","type":"agent"},"cost":3.0,"frames":5,"name":"n","note":null,"params":{"a":[1.5,2],"z":1},"progress":0.10000000149011612,"shade":"dark_grey"})");
  // Round trip through the value form keeps the 32-bit value.
  auto back = from_value<Sample>(to_value(*s));
  ASSERT_TRUE(back.has_value());
  // Narrowing the widened double gives back the very same float, so the longer digits in the value
  // form lose nothing.
  EXPECT_EQ(back->progress, 0.1f);
  EXPECT_FALSE(back->hidden.has_value());
  s->hidden = "h";
  EXPECT_NE(to_text(*s).find(R"("hidden":"h")"), std::string::npos);
}

// Nested levels are indented by two spaces each, and an empty array stays on one line as [].
TEST(JsonForms, PrettyLayout) {
  Node n = Node::object();
  n.add("a", Node::from_int(1)).add("b", Node::array()).add("c", Node::array().push(Node::from_bool(true)));
  EXPECT_EQ(print(n, true), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    true\n  ]\n}");
}

TEST(JsonReading, RecordRules) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads fine
  };
  std::string base = kSampleText;
  // Cuts the first occurrence out of the sample. The piece must be there: a failed find gives
  // npos, and erase would then throw.
  auto without = [&](const std::string& key_and_value) {
    std::string t = base;
    auto p = t.find(key_and_value);
    t.erase(p, key_and_value.size());
    return t;
  };
  // A row puts its own pair in front by opening a new object and dropping the brace of the sample
  // with substr(1). The original pair is removed first where the type of the value is tested,
  // since otherwise the repeated key would be reported instead. An integer field refuses 10.0
  // although it is whole, and 9223372036854775808 is one above the largest int64_t. The array form
  // needs all nine elements, even when the last is a null for `hidden`.
  const Case cases[] = {
      {base, nullptr},
      {without(R"("note":null,)"), nullptr},
      {R"({"extra":{"deep":[1,{"x":2}]},)" + base.substr(1), nullptr},
      {without(R"("frames":5,)"), "missing field `frames`"},
      {without(R"("name":"n",)"), "missing field `name`"},
      {R"({"name":"a",)" + base.substr(1), "duplicate field `name`"},
      {R"({"frames":null,)" + without(R"("frames":5,)").substr(1), "invalid type: null, expected i64"},
      {R"({"frames":10.0,)" + without(R"("frames":5,)").substr(1), "invalid type: floating point `10.0`, expected i64"},
      {R"({"frames":1e3,)" + without(R"("frames":5,)").substr(1), "invalid type: floating point `1000.0`"},
      {R"({"frames":9223372036854775808,)" + without(R"("frames":5,)").substr(1), "invalid value: integer"},
      {R"({"shade":"Dark_grey",)" + without(R"("shade":"dark_grey",)").substr(1),
       "unknown variant `Dark_grey`, expected one of `light`, `dark_grey`, `model3_d`"},
      {R"({"shade":{"model3_d":null},)" + without(R"("shade":"dark_grey",)").substr(1), nullptr},
      {without(R"({"z":1,"a":[1.5,2]})").insert(without(R"({"z":1,"a":[1.5,2]})").size() - 1, "null"), nullptr},
      {without(R"(,"params":{"z":1,"a":[1.5,2]})"), "missing field `params`"},
      {"\"text\"", "invalid type: string \"text\", expected struct Sample"},
      {R"(["n",5,0.1,3.0,null,"light",{"type":"human"},{}])", "invalid length 8, expected struct Sample with 9 elements"},
      {R"(["n",5,0.1,3.0,null,"light",{"type":"human"},{},null])", nullptr},
      {R"(["n",5,0.1,3.0,null,"light",{"type":"human"},{},null,1])", "trailing characters"},
      {base + " \n\t ", nullptr},
      {base + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Sample>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << err_of(r);
    } else {
      EXPECT_NE(err_of(r).find(c.error), std::string::npos) << c.text << " -> " << err_of(r);
    }
  }
}

// The text and the buffered node both still hold the two occurrences and refuse them. A Value
// keeps one entry per key, so the earlier "a" is gone before the record is read.
TEST(JsonReading, RepeatedKeysPerPath) {
  std::string text = R"({"name":"a",)" + std::string(kSampleText).substr(1);
  EXPECT_FALSE(from_text<Sample>(text).has_value());
  auto node = parse_node(text);
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE(from_buffered<Sample>(*node).has_value());
  auto value = parse_value(text);
  ASSERT_TRUE(value.has_value());
  auto r = from_value<Sample>(*value);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "n");  // the later occurrence won
  // Array too long on the value path is an invalid length.
  auto v = parse_value(R"(["n",5,0.1,3.0,null,"light",{"type":"human"},{},null,1])");
  // The value path knows the size of the array and reports it; the same ten elements read from
  // text end in "trailing characters", as in the table above.
  EXPECT_NE(from_value<Sample>(*v).error().message.find("invalid length 10"), std::string::npos);
}

// The tag may stand anywhere in the object, so fields met before it have to be kept until the
// alternative is known. In the array form it is the first element and is not counted in the
// lengths of the messages.
TEST(JsonReading, TaggedEnumForms) {
  struct Case {
    std::string text;
    ReadPath path;
    const char* error;
  };
  // `["alt_d","a"]` reports length 2, not 1: `port` has a default, so the first element really
  // missing is `to`, after two others. Only the buffered path takes an integer as the tag, as an
  // index into the alternatives: 1 selects alt_b, while 4 is past the end. An alternative without
  // fields still accepts unknown keys.
  const Case cases[] = {
      {R"({"kind":"alt_b","x":1,"y":2})", ReadPath::Text, nullptr},
      {R"({"x":1,"y":2,"kind":"alt_b"})", ReadPath::Text, nullptr},
      {R"({"x":1,"kind":"alt_b"})", ReadPath::Text, "missing field `y`"},
      {R"({"x":1,"y":2})", ReadPath::Text, "missing field `kind`"},
      {R"({"kind":"alt_b","x":1,"y":2,"kind":"alt_b"})", ReadPath::Text, "duplicate field `kind`"},
      {R"({"kind":"alt_b","x":1,"y":2,"x":3})", ReadPath::Text, "duplicate field `x`"},
      {R"({"kind":"nope"})", ReadPath::Text, "unknown variant `nope`, expected one of `alt_a`, `alt_b`, `alt_c`, `alt_d`"},
      {R"({"kind":"alt_d","from":"a","to":"b"})", ReadPath::Value, nullptr},
      {R"({"kind":"alt_d","from":"a","to":"b","port":null})", ReadPath::Value, "invalid type: null, expected a string"},
      {R"(["alt_d","a"])", ReadPath::Value, "invalid length 2, expected struct variant Kind::AltD with 3 elements"},
      {R"(["alt_d","a","p"])", ReadPath::Value, "invalid length 2, expected struct variant Kind::AltD with 3 elements"},
      {R"(["alt_d","a","p","b","c"])", ReadPath::Value, "invalid length 4, expected 3 elements in sequence"},
      {R"(["alt_c",1])", ReadPath::Value, "invalid length 1, expected 0 elements in sequence"},
      {R"([])", ReadPath::Value, "missing field `kind`"},
      {R"({"kind":1,"x":1,"y":2})", ReadPath::Text, "invalid type: integer `1`"},
      {R"({"kind":1,"x":1,"y":2})", ReadPath::Value, "invalid type: integer `1`"},
      {R"({"kind":1,"x":1,"y":2})", ReadPath::Buffered, nullptr},
      {R"({"kind":4})", ReadPath::Buffered, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1})", ReadPath::Buffered, "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.0,"x":1,"y":2})", ReadPath::Buffered, "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":"alt_c","anything":[1,2]})", ReadPath::Text, nullptr},
      {R"(["alt_b",1,2])", ReadPath::Text, nullptr},
      {R"(["alt_b",1])", ReadPath::Value, "invalid length 1, expected struct variant Kind::AltB with 2 elements"},
      {R"(["alt_c"])", ReadPath::Value, nullptr},
      {R"(7)", ReadPath::Value, "invalid type: integer `7`, expected internally tagged enum Kind"},
  };
  for (const auto& c : cases) {
    // Starts as an error because a default Result would already hold an AltA and look like a
    // success.
    Result<Kind> r = std::unexpected(Error{});
    // The other two branches dereference the parsed tree at once, so the rows for those paths have
    // to be well-formed JSON.
    if (c.path == ReadPath::Text) r = from_text<Kind>(c.text);
    else if (c.path == ReadPath::Value) r = from_value<Kind>(*parse_value(c.text));
    else r = from_buffered<Kind>(*parse_node(c.text));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
  Kind k = AltB{3, 4};
  EXPECT_EQ(to_text(k), R"({"kind":"alt_b","x":3,"y":4})");
  // `kind` comes first here only because it sorts before `x`; for alt_d further down, `from` sorts
  // ahead of it.
  EXPECT_EQ(print(to_value(k)), R"({"kind":"alt_b","x":3,"y":4})");
  EXPECT_EQ(to_text(Kind{AltC{}}), R"({"kind":"alt_c"})");
  EXPECT_EQ(variant_tag(k), "alt_b");
  auto d = from_value<Kind>(*parse_value(R"({"kind":"alt_d","from":"a","to":"b"})"));
  ASSERT_TRUE(d.has_value());
  // The default has been stored in the record, so writing it out again names `port` explicitly.
  EXPECT_EQ(std::get<AltD>(*d).port, "out");
  EXPECT_EQ(print(to_value(*d)), R"({"from":"a","kind":"alt_d","port":"out","to":"b"})");
}

namespace {
std::string error_of_float(const Result<float>& r) { return r ? std::string("<ok>") : r.error().message; }
}  // namespace

TEST(JsonNumbers, FloatText) {
  struct Case {
    double v;
    const char* text;
  };
  // A whole double keeps its ".0", which is what makes it read back as a float and not as an
  // integer.
  const Case f64[] = {{3, "3.0"}, {0.1, "0.1"}, {0, "0.0"}, {100, "100.0"}, {-2.5, "-2.5"}, {1e300, "1e+300"}};
  for (const auto& c : f64) EXPECT_EQ(format_f64(c.v), c.text);
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(3.0f), "3.0");
  EXPECT_EQ(print(to_node(Value(static_cast<double>(0.1f)))), "0.10000000149011612");
  // JSON has no text for NaN or the infinities, so they are written as null.
  EXPECT_EQ(print(Node::from_double(std::nan(""))), "null");
  EXPECT_EQ(print(Node::from_float(INFINITY)), "null");
  EXPECT_EQ(print(to_value(Node::from_double(-INFINITY))), "null");
  // A float read from text keeps its kind through the value form.
  EXPECT_EQ(print(*parse_value("[1e2,1,-1,1.5]")), "[100.0,1,-1,1.5]");
  EXPECT_EQ(from_text<float>("0.10000000149011612").value(), 0.1f);
  EXPECT_EQ(from_text<float>("3.4028234663852886e38").value(), std::numeric_limits<float>::max());
  // Equality does not tell -0.0f from 0.0f, so this line shows only that the underflow is
  // accepted; the number table further down checks the sign as well.
  EXPECT_EQ(from_text<float>("-1e-50").value(), -0.0f);
  // The last text is 2^128, written as an integer: being one makes no difference to the limit of
  // the 32-bit reader.
  for (const char* big : {"1e39", "-3.5e38", "340282366920938463463374607431768211456"})
    EXPECT_NE(error_of_float(from_text<float>(big)).find("invalid value:"), std::string::npos) << big;
  // An integer text is fine for a double, though a float text is refused for an integer field.
  EXPECT_EQ(from_text<double>("7").value(), 7.0);
  EXPECT_FALSE(from_text<uint32_t>("-1").has_value());
  // One above the largest int32_t; the smallest, on the next line, still fits.
  EXPECT_FALSE(from_text<int32_t>("2147483648").has_value());
  EXPECT_EQ(from_text<int32_t>("-2147483648").value(), INT32_MIN);
}

TEST(JsonText, MalformedAndLimits) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1, so in `[1 2]` the unexpected 2 is at column 4, while empty input is at
  // column 0. A high surrogate with no partner is refused. Nesting is allowed to 128 levels, and
  // the 129th is an error.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\"\n:tru}", "expected ident at line 2"},
      {"\"\\ud800\"", "hex escape"},
      {"\"a\x01\"", "control character"},
      {"\"\xff\"", "invalid unicode"},
      {"01", "invalid number"},
      {std::string(128, '[') + std::string(128, ']'), nullptr},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_node(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
  // The two escapes form one surrogate pair and join into U+1F600, which is four bytes of UTF-8,
  // not two separate characters.
  EXPECT_EQ(parse_node("\"\\ud83d\\ude00 \\u00e9\"")->string, "\xF0\x9F\x98\x80 \xC3\xA9");
  // Only control characters below 0x20, the quote and the backslash are escaped; 0x7F and
  // non-ASCII bytes go out as they are.
  EXPECT_EQ(quote("a\"b\\c\n\x01\x7f\xC3\xA9"), "\"a\\\"b\\\\c\\n\\u0001\x7f\xC3\xA9\"");
}

// Literals are scanned eight bytes at a time: every byte that needs escaping is found wherever
// it falls in a word, in short texts and in long ones that get their room at once.
TEST(JsonQuote, EscapesEveryByteWhereverItFalls) {
  // A plain version that looks at one byte at a time, used as the yardstick for the faster one.
  // Any change to the escaping rules has to be made here too.
  auto by_byte = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  for (int c = 0; c < 256; ++c) {
    // Positions 0 to 16 cover each slot of the first two eight-byte words and the first byte after
    // them; with 20 characters there is also a tail shorter than a word.
    for (size_t at = 0; at < 17; ++at) {
      std::string text(20, 'a');
      text[at] = static_cast<char>(c);
      ASSERT_EQ(quote(text), by_byte(text)) << "byte " << c << " at " << at;
    }
  }
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  std::string long_text;
  // The padding grows by 13 bytes a turn, which is not a multiple of 8, so the runs of all 256
  // byte values start at different places within a word.
  for (int i = 0; i < 40; ++i) long_text += every + std::string(static_cast<size_t>(i) * 13, 'z') + "\xC3\xA9";
  // Keeps the test honest if the loop is changed: the text must stay long enough to count as a
  // long one.
  ASSERT_GT(long_text.size(), 4096u);
  // quote_to must add to what the string already holds and not replace it.
  std::string appended = "{\"text\":";
  quote_to(appended, long_text);
  EXPECT_EQ(appended, "{\"text\":" + by_byte(long_text));
  EXPECT_EQ(quote(std::string(5000, 'q')), "\"" + std::string(5000, 'q') + "\"");
}

TEST(JsonInstants, WriteAndRead) {
  using namespace std::chrono;
  Instant base = sys_days{2025y / March / 1} + 12h;
  struct W {
    int64_t ns;
    const char* text;
  };
  // One row for each length of the fraction: none, 3, 6 and 9 digits.
  const W writes[] = {{0, "2025-03-01T12:00:00Z"},
                      {500'000'000, "2025-03-01T12:00:00.500Z"},
                      {123'456'000, "2025-03-01T12:00:00.123456Z"},
                      {5, "2025-03-01T12:00:00.000000005Z"}};
  for (const auto& w : writes) {
    Instant t = base + nanoseconds{w.ns};
    EXPECT_EQ(format_rfc3339(t), w.text);
    EXPECT_EQ(parse_rfc3339(w.text).value(), t);
    // The form ending in +00:00 has to read back to the same instant as the one ending in Z.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_db(t)).value(), t);
  }
  EXPECT_EQ(format_rfc3339_db(base), "2025-03-01T12:00:00+00:00");
  // Dates away from the present, to the ends of what an instant holds.
  const std::pair<Instant, const char*> far[] = {
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms, "1969-12-31T23:59:59.999Z"},
      {Instant::min(), "1677-09-21T00:12:43.145224192Z"},
      {Instant::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& [t, text] : far) {
    EXPECT_EQ(format_rfc3339(t), text);
    std::string appended = "at ";
    append_rfc3339(appended, t);
    EXPECT_EQ(appended, std::string("at ") + text);
  }
  struct R {
    const char* text;
    bool ok;
  };
  // All accepted rows name the same instant, `base`: 14:00 less two hours and 10:30 plus an hour
  // and a half are both 12:00 UTC. Refused are a missing zone, a day that does not exist and a dot
  // with no digits after it.
  const R reads[] = {{"2025-03-01T14:00:00+02:00", true}, {"2025-03-01 12:00:00Z", true},
                     {"2025-03-01t12:00:00z", true},      {"2025-03-01T10:30:00-0130", true},
                     {"2025-03-01T12:00:00utc", true},    {"2025-03-01T12:00:00Z  ", true},
                     {"2025-03-01T12:00:00", false},      {"2025-02-30T12:00:00Z", false},
                     {"2025-03-01T12:00:00.Z", false},    {"nonsense", false}};
  for (const auto& r : reads) {
    auto t = parse_rfc3339(r.text);
    EXPECT_EQ(t.has_value(), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(*t, base) << r.text;
    }
  }
  // A bare number is not taken as seconds since the epoch; an instant has to be a string.
  EXPECT_FALSE(from_text<Instant>("1740830400").has_value());
  EXPECT_EQ(to_text(base), "\"2025-03-01T12:00:00Z\"");
}

TEST(JsonReading, FixedLengthArrays) {
  using Rgb = std::array<float, 3>;
  EXPECT_EQ(to_text(Rgb{0.5f, 1.0f, 0.0f}), "[0.5,1.0,0.0]");
  struct Case {
    std::string text;
    ReadPath path;
    const char* error;
  };
  // Reading from text stops after the third element, so a fourth is reported as trailing
  // characters at its own column, 8. The value path sees the whole array and reports its length.
  const Case cases[] = {
      {"[1,2.5,3e0]", ReadPath::Text, nullptr},
      {"[1,2]", ReadPath::Text, "invalid length 2, expected an array of length 3 at line 1 column 5"},
      {"[]", ReadPath::Value, "invalid length 0, expected an array of length 3"},
      {"[1,2,3,4]", ReadPath::Text, "trailing characters at line 1 column 8"},
      {"[1,2,3,4]", ReadPath::Value, "invalid length 4, expected 3 elements in sequence"},
      {R"({"r":1})", ReadPath::Text, "invalid type: map, expected an array of length 3"},
      {R"([1,"2",3])", ReadPath::Text, "invalid type: string \"2\", expected f32"},
  };
  for (const auto& c : cases) {
    Result<Rgb> r = c.path == ReadPath::Text ? from_text<Rgb>(c.text) : from_value<Rgb>(*parse_value(c.text));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error().message;
      // Any row that is expected to succeed must therefore spell out exactly these three numbers.
      EXPECT_EQ(*r, (Rgb{1.0f, 2.5f, 3.0f}));
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
}

// Every reading path must agree on what a number text is: the tree, the value form, and
// the 64- and 32-bit readers over text, a value and a buffered node.
TEST(JsonNumbers, NumberTextTableOnEveryPath) {
  // A marker compared with ==, so no row may use it as a real expected value.
  constexpr float kNoFloat = -12345.0f;  // the 32-bit reader refuses the text
  // When `parse_error` is set, the remaining members are fillers that are not looked at.
  struct Case {
    std::string text;
    const char* parse_error;  // set: every path refuses the text with this error
    Node::Type kind;
    double f64;
    float f32;
  };
  // Texts with 400 zeros put the size of the number into its digits, not its exponent. A reader
  // that judged by the exponent alone would get them wrong.
  const std::string tiny_long = "0." + std::string(400, '0') + "1";
  const std::string big_long = "1" + std::string(400, '0');
  // 1 followed by 400 zeros and e-400 is exactly 1, and 0.001e312 is 1e309, too large for a
  // double. 2e-324 is less than half the smallest subnormal, about 4.9e-324, so it rounds to zero.
  // The zeros keep their sign. The largest float has neighbours on both sides of the halfway point
  // to 2^128: the text just below rounds down to it, and the one just above is refused as f32 but
  // is still a fine double.
  const Case cases[] = {
      {"0", nullptr, Node::Type::UInt, 0.0, 0.0f},
      {"-0.0", nullptr, Node::Type::Float, -0.0, -0.0f},
      {"1E5", nullptr, Node::Type::Float, 1e5, 1e5f},
      {"1e-400", nullptr, Node::Type::Float, 0.0, 0.0f},
      {"1E-400", nullptr, Node::Type::Float, 0.0, 0.0f},
      {"-1E-400", nullptr, Node::Type::Float, -0.0, -0.0f},
      {"100e-401", nullptr, Node::Type::Float, 0.0, 0.0f},
      {"2e-324", nullptr, Node::Type::Float, 0.0, 0.0f},
      {tiny_long, nullptr, Node::Type::Float, 0.0, 0.0f},
      {big_long + "e-400", nullptr, Node::Type::Float, 1.0, 1.0f},
      {"1e400", "number out of range", Node::Type::Null, 0, 0},
      {"1E+400", "number out of range", Node::Type::Null, 0, 0},
      {"0.001e312", "number out of range", Node::Type::Null, 0, 0},
      {big_long, "number out of range", Node::Type::Null, 0, 0},
      {"1.7976931348623159e308", "number out of range", Node::Type::Null, 0, 0},
      {"1e99999999999999999999999", "number out of range", Node::Type::Null, 0, 0},
      {"1e-99999999999999999999999", nullptr, Node::Type::Float, 0.0, 0.0f},
      // The text written for the largest 32-bit float, and the last one that rounds to it.
      {"3.4028235e+38", nullptr, Node::Type::Float, 3.4028235e+38, std::numeric_limits<float>::max()},
      {"3.4028235E+38", nullptr, Node::Type::Float, 3.4028235e+38, std::numeric_limits<float>::max()},
      {"-3.4028235e38", nullptr, Node::Type::Float, -3.4028235e+38, -std::numeric_limits<float>::max()},
      {"3.4028235677973362e38", nullptr, Node::Type::Float, 3.4028235677973362e38, std::numeric_limits<float>::max()},
      {"3.4028235677973366e38", nullptr, Node::Type::Float, 3.4028235677973366e38, kNoFloat},
      {"3.4028236e38", nullptr, Node::Type::Float, 3.4028236e38, kNoFloat},
      {"1.7976931348623157E308", nullptr, Node::Type::Float, std::numeric_limits<double>::max(), kNoFloat},
      // Subnormals and the smallest normals.
      {"4.9e-324", nullptr, Node::Type::Float, std::numeric_limits<double>::denorm_min(), 0.0f},
      {"2.2250738585072014E-308", nullptr, Node::Type::Float, std::numeric_limits<double>::min(), 0.0f},
      {"1e-310", nullptr, Node::Type::Float, 1e-310, 0.0f},
      {"1.401298464324817e-45", nullptr, Node::Type::Float, 1.401298464324817e-45,
       std::numeric_limits<float>::denorm_min()},
      {"1E-45", nullptr, Node::Type::Float, 1e-45, std::numeric_limits<float>::denorm_min()},
      {"1.1754943508222875e-38", nullptr, Node::Type::Float, 1.1754943508222875e-38, std::numeric_limits<float>::min()},
      {"-1e-50", nullptr, Node::Type::Float, -1e-50, -0.0f},
      // Long mantissas round once, to the nearest.
      {"0.1000000000000000055511151231257827021181583404541015625", nullptr, Node::Type::Float, 0.1, 0.1f},
      {"3.14159265358979323846264338327950288419716939937510582097494459", nullptr, Node::Type::Float,
       3.141592653589793, 3.1415927f},
      {"1.00000000000000000000000000000000000000000000000000000000000000001", nullptr, Node::Type::Float, 1.0, 1.0f},
      // Integers stay integers up to 64 bits, then read as floats.
      {"18446744073709551615", nullptr, Node::Type::UInt, 18446744073709551615.0, 18446744073709551615.0f},
      {"18446744073709551616", nullptr, Node::Type::Float, 18446744073709551616.0, 18446744073709551616.0f},
      {"-9223372036854775808", nullptr, Node::Type::Int, -9223372036854775808.0, -9223372036854775808.0f},
      {"-9223372036854775809", nullptr, Node::Type::Float, -9223372036854775809.0, -9223372036854775809.0f},
  };
  // Plain equality would let -0.0 pass for 0.0, so the sign bit is compared as well.
  auto same = [](double a, double b) { return a == b && std::signbit(a) == std::signbit(b); };
  for (const auto& c : cases) {
    // Shortens the texts of some 400 digits, so that a failure stays readable.
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 40) + "..." : c.text);
    auto node = parse_node(c.text);
    auto value = parse_value(c.text);
    auto text64 = from_text<double>(c.text);
    auto text32 = from_text<float>(c.text);
    if (c.parse_error) {
      // A null pointer stands for a path that accepted the text, and the assertion below then
      // fails for it.
      for (const Error* e : {node ? nullptr : &node.error(), value ? nullptr : &value.error(),
                             text64 ? nullptr : &text64.error(), text32 ? nullptr : &text32.error()}) {
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->message.find(c.parse_error), std::string::npos) << e->message;
      }
      continue;
    }
    // text32 is left out since a text that is good for a double may rightly be refused as a 32-bit
    // float.
    ASSERT_TRUE(node && value && text64) << (node ? "" : node.error().message);
    EXPECT_EQ(node->type, c.kind);
    EXPECT_TRUE(same(number_as_double(*node), c.f64)) << number_as_double(*node);
    EXPECT_TRUE(same(text64.value(), c.f64)) << *text64;
    auto value64 = from_value<double>(*value);
    auto buffered64 = from_buffered<double>(*node);
    ASSERT_TRUE(value64 && buffered64);
    EXPECT_TRUE(same(*value64, c.f64)) << *value64;
    EXPECT_TRUE(same(*buffered64, c.f64)) << *buffered64;
    // All three 32-bit results must agree: either each one refuses the text and names f32, or each
    // gives the same float, sign included.
    for (const Result<float>& r : {text32, from_value<float>(*value), from_buffered<float>(*node)}) {
      if (c.f32 == kNoFloat) {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_NE(r.error().message.find("expected f32"), std::string::npos) << r.error().message;
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_TRUE(same(*r, c.f32)) << *r;
      }
    }
  }
  // What is written for the largest float reads back as it.
  EXPECT_EQ(from_text<float>(to_text(std::numeric_limits<float>::max())).value(), std::numeric_limits<float>::max());
}

// Casting any int to Shade is well defined, so values past either end of the table can turn up and
// must give an empty name, not an out-of-range read. 3 is the first value after the last name.
TEST(JsonEnums, NamesOfValuesOutsideTheTableAreEmpty) {
  EXPECT_EQ(enum_name(Shade::Model3D), "model3_d");
  EXPECT_EQ(enum_display(Shade::DarkGrey), "DarkGrey");
  EXPECT_EQ(enum_name(static_cast<Shade>(3)), "");
  EXPECT_EQ(enum_display(static_cast<Shade>(-1)), "");
  // Such a value can be written, but what comes out names no enumerator and is refused on reading.
  EXPECT_FALSE(from_text<Shade>(to_text(static_cast<Shade>(9))).has_value());
}

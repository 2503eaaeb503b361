/*
 * Checks the helpers that read provider replies and build what is sent next. On the reading side
 * they find a media URL or inline base64 in a reply, decode it, and choose a file extension and
 * media kind from a URL or MIME type. On the sending side they build a Google body, the status URL
 * of a resumed request, and inputs with a preview reference turned into a seed. Most tests are a
 * table run by one loop, with SCOPED_TRACE naming the failing row. Built values are compared as
 * printed text, so key order and error wording count.
 */
#include <gtest/gtest.h>

#include "ov/core/sys/files.hpp"
#include "ov/providers/builtin.hpp"
#include "ov/providers/executor/reply.hpp"
#include "ov/testing/source_dir.hpp"

using namespace ov_providers::executor;
using ov_core::json::parse_value;
using ov_core::json::print;
using ov_core::model::MediaKind;

namespace {

// Bad text is recorded as a failure and the test goes on with an empty Value. ASSERT_TRUE would
// not compile here, as it returns nothing from a function that must return a value.
Value json(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A file that can't be read fails the test under its own name and yields an empty Value, so the
// caller doesn't crash on it.
Value fixture(std::string_view name) {
  auto text = ov_core::sys::read_file(ov_testing::source_dir() / "libs/providers/tests/fixtures/replies" / name);
  EXPECT_TRUE(text) << name;
  return text ? json(*text) : Value();
}

// The packs are built once and live until the program ends, so the returned references stay valid.
const ov_provider_spec::ProviderPack& builtin(std::string_view id) {
  static const auto packs = ov_providers::builtin::builtin_provider_packs();
  for (const auto& p : packs)
    if (p.id == id) return p;
  // There is no pack to refer to, so the throw ends the test, and GoogleTest reports it as a
  // failure.
  throw std::runtime_error("no pack");
}

}  // namespace

TEST(ProviderReplies, FixtureRepliesOfEachProvider) {
  // fal: the submit reply names only queue endpoints, never media.
  EXPECT_EQ(extract_media_url(fixture("fal_submit.json")), std::nullopt);
  // With several images in the reply the first one is taken.
  EXPECT_EQ(extract_media_url(fixture("fal_images.json")), "https://v3.fal.media/files/penguin/a1b2c3_first.jpeg");
  auto fal_video = extract_media_url(fixture("fal_video.json"));
  EXPECT_EQ(fal_video, "https://v3.fal.media/files/zebra/Xk2Lq_output.mp4");
  EXPECT_EQ(ext_and_kind_from_url(*fal_video), (std::pair<std::string, MediaKind>{"mp4", MediaKind::Video}));

  // sunra: the media under "output", not the status URL beside it.
  auto sunra = fixture("sunra_status.json");
  auto sunra_url = extract_media_url(sunra);
  EXPECT_EQ(sunra_url, "https://assets.sunra.ai/uploads/pd_9f8e7d6c5b4a/voice.mp3");
  EXPECT_EQ(ext_and_kind_from_url(*sunra_url), (std::pair<std::string, MediaKind>{"mp3", MediaKind::Audio}));
  // Finding the URL is not enough: the pack must also accept its host.
  EXPECT_TRUE(builtin("sunra").check_url_allowed(*sunra_url, false));

  // Google: inline media after a text part.
  auto google = fixture("google_image.json");
  EXPECT_EQ(extract_media_url(google), std::nullopt);
  auto inline_media = extract_inline_base64(google);
  ASSERT_TRUE(inline_media);
  EXPECT_EQ(inline_media->first, "image/png");
  auto bytes = decode_base64(inline_media->second);
  ASSERT_TRUE(bytes);
  // The size is checked first because the next step reads eight bytes.
  ASSERT_GE(bytes->size(), 8u);
  // These are the eight bytes every PNG file begins with, so the data is compared and not just its
  // label.
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  EXPECT_EQ(ext_and_kind_from_mime(inline_media->first), (std::pair<std::string, MediaKind>{"png", MediaKind::Image}));

  // ElevenLabs answers with audio bytes; its type decides the file. Its error body is quoted cut short.
  EXPECT_EQ(ext_and_kind_from_mime("audio/mpeg"), (std::pair<std::string, MediaKind>{"mp3", MediaKind::Audio}));
  auto quoted = truncate_json(fixture("elevenlabs_error.json"), 80);
  // The cut falls after 80 characters. The dash is one character but three bytes in UTF-8, so
  // counting bytes would end the text two letters sooner.
  EXPECT_EQ(quoted, R"({"detail":{"message":"Invalid API key: the key you provided is not valid — check)");

  // ComfyUI's history names files, not URLs.
  EXPECT_EQ(extract_media_url(fixture("comfyui_history.json")), std::nullopt);
  EXPECT_EQ(extract_inline_base64(fixture("comfyui_history.json")), std::nullopt);
}

TEST(ProviderReplies, MediaUrlSearch) {
  struct Case {
    std::string reply;
    // Holds nullopt when the reply has no usable URL.
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"video":{"url":"https://h/v.mp4"}})", "https://h/v.mp4"},
      {R"({"video":"https://h/v.mp4"})", std::nullopt},
      {R"("https://h/v.mp4")", std::nullopt},
      {R"({"images":[{"url":"https://h/1.png"},{"url":"https://h/2.png"}]})", "https://h/1.png"},
      {R"({"images":{"url":"https://h/1.png"}})", std::nullopt},
      {R"({"image":{"url":"https://h/1.png"}})", "https://h/1.png"},
      {R"({"url":"https://h/top.png","response":{"data":[{"url":"https://h/inner.png"}]}})", "https://h/inner.png"},
      // Rounds by key list, not by object order: "video" before "data", "outputs" after both.
      {R"({"data":{"url":"https://h/d.png"},"video":{"url":"https://h/v.mp4"}})", "https://h/v.mp4"},
      {R"({"outputs":[{"url":"https://h/o.png"}],"result":{"url":"https://h/r.png"}})", "https://h/r.png"},
      {R"({"url":"https://h/u.png","output_url":"https://h/o.png"})", "https://h/o.png"},
      {R"({"download_url":"https://h/requests/1/result","url":"https://h/ok.png"})", "https://h/ok.png"},
      {R"({"url":"https://h/x/status"})", std::nullopt},
      {R"({"url":"https://h/statuses/1.png"})", std::nullopt},
      {R"({"url":"HTTPS://h/1.png"})", std::nullopt},
      {R"({"url":"ftp://h/1.png"})", std::nullopt},
      {R"({"media_url":5,"url":"http://h/1.png"})", "http://h/1.png"},
      {R"([{"a":1},[{"artifacts":[{"url":"https://h/a.wav"}]}]])", "https://h/a.wav"},
      {R"({"other":{"url":"https://h/hidden.png"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(extract_media_url(json(c.reply)), c.url);
  }
}

// The search goes down through nested objects and arrays and gives back the MIME type with the
// data still encoded.
TEST(ProviderReplies, InlineDataSearch) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string reply;
    std::optional<Pair> found;
  };
  // An inlineData that is a string is passed over and its siblings are still searched, so "b" is
  // found. One that is an object without data stops its own object: in the second row "z" is valid
  // but never reached. A mimeType that is not a string counts as nothing found.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"hi"},{"inlineData":{"mimeType":"video/mp4","data":"AAA="}}]}}]})",
       Pair{"video/mp4", "AAA="}},
      // An inlineData without data ends the search of the object that holds it...
      {R"({"a":{"inlineData":{"mimeType":"image/png"},"z":{"inlineData":{"mimeType":"image/png","data":"QQ=="}}}})",
       std::nullopt},
      // ...but an enclosing array goes on with its next element.
      {R"([{"inlineData":{"mimeType":"image/png"}},{"inlineData":{"mimeType":"image/jpeg","data":"QQ=="}}])",
       Pair{"image/jpeg", "QQ=="}},
      {R"({"inlineData":"text","b":{"inlineData":{"mimeType":"a/b","data":"x"}}})", Pair{"a/b", "x"}},
      {R"({"inlineData":{"mimeType":1,"data":"x"}})", std::nullopt},
      // Members are searched in key order.
      {R"({"z":{"inlineData":{"mimeType":"z/z","data":"z"}},"a":{"inlineData":{"mimeType":"a/a","data":"a"}}})",
       Pair{"a/a", "a"}},
      {R"("inlineData")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(extract_inline_base64(json(c.reply)), c.found);
  }
}

TEST(ProviderReplies, Base64) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    std::string text;
    // An empty vector means a successful decode of no bytes; nullopt means that the text must be
    // refused.
    std::optional<Bytes> bytes;
    std::string error;
  };
  // Whitespace and '=' are skipped wherever they stand, so "=a=G=k=" reads as "aGk". That makes 18
  // bits: two whole bytes, with the last two bits dropped. The URL-safe characters '-' and '_' are
  // refused. Errors give the byte as an unsigned decimal, so 0xC3 is 195 and not a negative
  // number. The row with the NUL passes its length of 4, or the string would end at "aG".
  const Case cases[] = {
      {"aGk=", Bytes{'h', 'i'}, ""},
      {"aG k=\n", Bytes{'h', 'i'}, ""},
      {"aGk", Bytes{'h', 'i'}, ""},
      {"=a=G=k=", Bytes{'h', 'i'}, ""},
      {"\taGVsbG8gd29ybGQ=\r\n", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, ""},
      {"", Bytes{}, ""},
      {"a", Bytes{}, ""},  // six bits are no byte
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}, ""},
      {"aG-k", std::nullopt, "Invalid base64 byte: 45"},
      {"aG_k", std::nullopt, "Invalid base64 byte: 95"},
      {"aGk\xc3\xa9", std::nullopt, "Invalid base64 byte: 195"},
      {std::string("aG\0k", 4), std::nullopt, "Invalid base64 byte: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_base64(c.text);
    // Tests whether a result is expected, not whether it has bytes, so the rows with empty output
    // still require success.
    if (c.bytes) {
      // Must be an ASSERT: going on would dereference a failed result.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ProviderReplies, ExtensionAndKindFromUrl) {
  struct Case {
    std::string url;
    std::string ext;
    MediaKind kind;
  };
  // The query and the fragment are cut off before the extension is read, so "a.jpg?x=.mp4" is a
  // jpg. Case is folded and "jpeg" becomes "jpg". Whatever is not recognised, including gif, a
  // name without a dot and the bare word "mp4", falls back to a png image.
  const Case cases[] = {
      {"https://h/clip.MOV?token=abc", "mov", MediaKind::Video},
      {"https://h/a.mp4", "mp4", MediaKind::Video},
      {"https://h/a.webm#t=3", "webm", MediaKind::Video},
      {"https://h/a.mp3", "mp3", MediaKind::Audio},
      {"https://h/a.WAV", "wav", MediaKind::Audio},
      {"https://h/a.jpeg", "jpg", MediaKind::Image},
      {"https://h/a.jpg?x=.mp4", "jpg", MediaKind::Image},
      {"https://h/a.webp", "webp", MediaKind::Image},
      {"https://h/a.gif", "png", MediaKind::Image},
      {"https://h/a.png", "png", MediaKind::Image},
      {"https://h/file", "png", MediaKind::Image},
      {"mp4", "png", MediaKind::Image},
      // "mp4" elsewhere in a URL says nothing about the file.
      {"https://h/download?format=mp4", "png", MediaKind::Image},
      {"https://mp4-cdn.example/frame.png", "png", MediaKind::Image},
      {"https://h/mp4s/still.jpg", "jpg", MediaKind::Image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ext_and_kind_from_url(c.url), (std::pair<std::string, MediaKind>{c.ext, c.kind}));
  }
}

TEST(ProviderReplies, ExtensionAndKindFromMime) {
  struct Case {
    std::string mime;
    std::string ext;
    MediaKind kind;
  };
  // Parameters after the semicolon and the case are ignored. The main type fixes the kind and its
  // fallback: an unlisted video type becomes mp4 and an unlisted audio type mp3, so audio/mp4
  // gives mp3. Everything else ends as a png image, even application/mp4, because its main type is
  // not video.
  const Case cases[] = {
      {"video/mp4", "mp4", MediaKind::Video},
      {"VIDEO/MP4; codecs=avc1", "mp4", MediaKind::Video},
      {"video/webm", "webm", MediaKind::Video},
      {"video/quicktime", "mov", MediaKind::Video},
      {"video/mpeg", "mp4", MediaKind::Video},
      {"audio/mpeg", "mp3", MediaKind::Audio},
      {"audio/mp3", "mp3", MediaKind::Audio},
      {"audio/wav", "wav", MediaKind::Audio},
      {"audio/x-wav", "wav", MediaKind::Audio},
      {"audio/mp4", "mp3", MediaKind::Audio},
      {"audio/L16;codec=pcm;rate=24000", "mp3", MediaKind::Audio},
      {"image/jpeg", "jpg", MediaKind::Image},
      {"image/webp", "webp", MediaKind::Image},
      {"image/gif", "png", MediaKind::Image},
      {"application/octet-stream", "png", MediaKind::Image},
      {"application/mp4", "png", MediaKind::Image},
      {"", "png", MediaKind::Image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(ext_and_kind_from_mime(c.mime), (std::pair<std::string, MediaKind>{c.ext, c.kind}));
  }
}

TEST(ProviderReplies, GoogleBody) {
  struct Case {
    // A missing prompt is sent as empty text, so the body keeps its shape.
    std::optional<std::string> prompt;
    std::string inputs;
    std::string body;
  };
  // Without "contents" or "instances" the prompt is wrapped, and of the inputs only "parameters"
  // is carried over, even when null; "aspect" is dropped. With either key the inputs are taken as
  // a finished body: they pass through unchanged, the prompt is ignored, and the value's type is
  // not checked, as "contents":5 shows.
  const Case cases[] = {
      {"a red fox", R"({"aspect":"16:9","parameters":{"sampleCount":1}})",
       R"({"contents":[{"parts":[{"text":"a red fox"}]}],"parameters":{"sampleCount":1}})"},
      {std::nullopt, R"({})", R"({"contents":[{"parts":[{"text":""}]}]})"},
      {"  kept as is ", R"({"parameters":null})", R"({"contents":[{"parts":[{"text":"  kept as is "}]}],"parameters":null})"},
      {"ignored", R"({"instances":[{"prompt":"p"}],"x":1})", R"({"instances":[{"prompt":"p"}],"x":1})"},
      {"ignored", R"({"contents":5})", R"({"contents":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    EXPECT_EQ(print(build_google_body(c.prompt, json(c.inputs))), c.body);
  }
}

TEST(ProviderReplies, ResumeStatusUrl) {
  auto comfy = builtin("comfyui-local");
  auto eleven = builtin("elevenlabs");
  auto fal = builtin("fal");
  ov_provider_spec::ProviderPack templated = fal;
  // Both {id} and {request_id} stand for the request id, so r-1 appears twice in the result.
  templated.queue_status_url_template = "https://queue.fal.run/{model_path}/{id}/{request_id}";
  struct Case {
    // Points at the local packs above, which outlive the table.
    const ov_provider_spec::ProviderPack* pack;
    std::optional<std::string> status_url;
    bool approved;
    std::string expected;  // "ERR ..." for a failure
  };
  // A given status URL is trimmed and used if anything is left; a blank one falls back to the
  // pack's template. The URL must still use https and a declared host for a cloud pack. A local
  // pack is refused until approved, and then its plain http address is accepted.
  const Case cases[] = {
      {&fal, std::nullopt, false, "https://queue.fal.run/fal-ai/flux/dev/requests/r-1/status"},
      {&fal, std::string("  https://queue.fal.run/x/requests/r-1/status \n"), false,
       "https://queue.fal.run/x/requests/r-1/status"},
      {&fal, std::string(" \t"), false, "https://queue.fal.run/fal-ai/flux/dev/requests/r-1/status"},
      {&templated, std::nullopt, false, "https://queue.fal.run/fal-ai/flux/dev/r-1/r-1"},
      {&fal, std::string("https://evil.test/status"), false,
       "ERR Host 'evil.test' is not in provider 'fal' declared allowlist"},
      {&fal, std::string("http://queue.fal.run/s"), false,
       "ERR Invalid provider pack: Cloud provider 'fal' must use https (got 'http')"},
      {&eleven, std::nullopt, false, "ERR Provider 'ElevenLabs' has no queue_status_url_template"},
      {&comfy, std::nullopt, false, "ERR Local provider 'comfyui-local' requires explicit user approval before use"},
      {&comfy, std::nullopt, true, "http://127.0.0.1:8188/history/r-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack->id);
    auto r = build_resume_status_url(*c.pack, "fal-ai/flux/dev", "r-1", c.status_url, c.approved);
    // Folding a failure into an "ERR " string lets one comparison cover both outcomes.
    EXPECT_EQ(r ? *r : "ERR " + r.error(), c.expected);
  }

  // Ids are encoded into the template's path as the submit URL's model id is: neither can
  // climb out of it or add a query. A reply's own status URL is taken as it is.
  struct IdCase {
    std::string model_id;
    std::string request_id;
    std::string expected;
  };
  // A slash in a request id becomes %2F, so the id stays a single path segment. Braces are encoded
  // too, so an id of "r#1 {id}" is not filled in a second time. Encoding would leave dots as they
  // are, so "." and ".." are refused outright. A model id keeps its slashes, since it spans
  // several segments, but a ".." segment in it is refused.
  const IdCase ids[] = {
      {"fal-ai/flux/dev", "0f1e-2d3c", "https://queue.fal.run/fal-ai/flux/dev/0f1e-2d3c/0f1e-2d3c"},
      {"fal-ai/flux/dev", "../../../v1/account?x=",
       "https://queue.fal.run/fal-ai/flux/dev/..%2F..%2F..%2Fv1%2Faccount%3Fx%3D/..%2F..%2F..%2Fv1%2Faccount%3Fx%3D"},
      {"fal-ai/flux/dev", "r#1 {id}", "https://queue.fal.run/fal-ai/flux/dev/r%231%20%7Bid%7D/r%231%20%7Bid%7D"},
      {"fal-ai/flux/dev", "..", "ERR Request id '..' cannot be used in a URL"},
      {"fal-ai/flux/dev", ".", "ERR Request id '.' cannot be used in a URL"},
      {"acme/a b:{request_id}", "r", "https://queue.fal.run/acme/a%20b:%7Brequest_id%7D/r/r"},
      {"acme/../../v1", "r", "ERR Model id 'acme/../../v1' cannot be used in a URL"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.request_id);
    auto r = build_resume_status_url(templated, c.model_id, c.request_id, std::nullopt, false);
    EXPECT_EQ(r ? *r : "ERR " + r.error(), c.expected);
  }
  // The same ".." that fails in the template is harmless here, as the id is not used when a status
  // URL is given.
  auto given = build_resume_status_url(fal, "m", "..", std::string("https://queue.fal.run/x/requests/r-1/status"), false);
  EXPECT_EQ(given.value_or("ERR"), "https://queue.fal.run/x/requests/r-1/status");
}

// The reference is replaced by a seed when it reads as a number and otherwise kept as text. For
// fal the result stays at the top level; for google it goes into "parameters".
TEST(ProviderReplies, PromoteFromPreviewRef) {
  struct Case {
    std::string pack;
    std::string inputs;
    std::string result;
  };
  // The text is trimmed and may start with "seed" in either case, followed by '=' or ':'. The rest
  // must be one whole signed 64-bit integer: 9223372036854775807 becomes a seed, one more stays
  // text. An explicit seed or previewRef wins over the reference, which is still removed. Blank or
  // non-string references are left untouched, and inputs that are not an object become {}. For
  // google, "parameters":5 is replaced by an object only when there is a reference to put in it.
  const Case cases[] = {
      {"fal", R"({"promote_from_preview_ref":"  42 ","prompt":"p"})", R"({"prompt":"p","seed":42})"},
      {"fal", R"({"promote_from_preview_ref":"Seed= 7"})", R"({"seed":7})"},
      {"fal", R"({"promote_from_preview_ref":"SEED:-3"})", R"({"seed":-3})"},
      {"fal", R"({"promote_from_preview_ref":"+9223372036854775807"})", R"({"seed":9223372036854775807})"},
      {"fal", R"({"promote_from_preview_ref":"-9223372036854775808"})", R"({"seed":-9223372036854775808})"},
      {"fal", R"({"promote_from_preview_ref":"9223372036854775808"})",
       R"({"promote_from_preview_ref":"9223372036854775808"})"},
      {"fal", R"({"promote_from_preview_ref":" take-3 "})", R"({"promote_from_preview_ref":"take-3"})"},
      {"fal", R"({"promote_from_preview_ref":"seed:"})", R"({"promote_from_preview_ref":"seed:"})"},
      {"fal", R"({"promote_from_preview_ref":"seed"})", R"({"promote_from_preview_ref":"seed"})"},
      {"fal", R"({"promote_from_preview_ref":"seeds=4"})", R"({"promote_from_preview_ref":"seeds=4"})"},
      {"fal", R"({"promote_from_preview_ref":"4 2"})", R"({"promote_from_preview_ref":"4 2"})"},
      {"fal", R"({"promote_from_preview_ref":"+-4"})", R"({"promote_from_preview_ref":"+-4"})"},
      {"fal", R"({"promote_from_preview_ref":"5","seed":1})", R"({"seed":1})"},
      {"fal", R"({"promote_from_preview_ref":"   ","x":1})", R"({"promote_from_preview_ref":"   ","x":1})"},
      {"fal", R"({"promote_from_preview_ref":12})", R"({"promote_from_preview_ref":12})"},
      {"fal", R"(null)", R"({})"},
      {"fal", R"([1,2])", R"({})"},
      {"fal", R"({"a":[1]})", R"({"a":[1]})"},
      {"google", R"({"promote_from_preview_ref":"shot-A","parameters":5})", R"({"parameters":{"previewRef":"shot-A"}})"},
      {"google", R"({"promote_from_preview_ref":"seed=11"})", R"({"parameters":{"seed":11}})"},
      {"google", R"({"promote_from_preview_ref":"11","parameters":{"seed":2,"n":1}})", R"({"parameters":{"n":1,"seed":2}})"},
      {"google", R"({"promote_from_preview_ref":"Ref","parameters":{"previewRef":"old"}})",
       R"({"parameters":{"previewRef":"old"}})"},
      {"google", R"({"parameters":5})", R"({"parameters":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack + " " + c.inputs);
    EXPECT_EQ(print(apply_promote_from_preview_ref(c.pack, json(c.inputs))), c.result);
  }
}

TEST(ProviderReplies, TruncateJson) {
  struct Case {
    std::string value;
    // Counts characters of the printed JSON, not of the value inside it.
    size_t n;
    std::string text;
  };
  // The value is printed first, without spaces and with sorted keys, and then cut, so "a" comes
  // before "b" and the 12 characters end inside null. The result is for quoting and need not
  // parse. The film emoji takes four bytes but counts once, so a limit of 2 keeps the quotation
  // mark and the whole emoji. A limit beyond the end changes nothing, and 0 gives empty text.
  const Case cases[] = {
      {R"("abc")", 3, R"("ab)"},  // the quotation marks count
      {R"("abc")", 5, R"("abc")"},
      {R"("abc")", 500, R"("abc")"},
      {R"({"b": 1, "a": [true, null]})", 12, R"({"a":[true,n)"},
      {"\"\u00e9\u00e9\u00e9\"", 3, "\"\u00e9\u00e9"},  // characters, not bytes
      {"\"\U0001F3AC!\"", 2, "\"\U0001F3AC"},
      {R"(1.5)", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(truncate_json(json(c.value), c.n), c.text);
  }
}

#pragma once
// How each record maps to its table's columns: one column table per record (name, writer,
// reader), from which the column lists, the numbered placeholders, the values written and
// the row reader all follow. Adding a column to a record is one line in its table (and the
// schema's own line, which a test holds the tables against).
//
// Readers take a row whose columns are in table order; a value of the wrong storage type or
// out of range fails the row with a conversion error (CoreError::Sqlite). A JSON column
// whose text does not parse takes its type's fallback, except an actor column: who made a
// change is never guessed, so an unreadable actor fails the row as well.
//
// Statement texts are built at compile time from the tables, so they stay `Sql` values: no
// text from outside can reach them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ov/core/error.hpp"
#include "ov/core/model/numbers.hpp"
#include "ov/core/model/records.hpp"
#include "ov/core/time.hpp"
#include "ov/project/sqlite.hpp"

namespace ov_core::storage {

// RFC 3339 with "+00:00"; text order is time order.
std::string instant_text(Instant t);
// The instant in the text (any offset, converted to UTC), or the current time when the text
// is no RFC 3339 date-time. Never fails.
Instant parse_dt(std::string_view text);

// Single encodings shared by the tables and the updates.
std::string actor_text(const model::Actor& a);
template <json::UnitEnum E>
std::string enum_text(E e) {
  return json::to_text(e);
}
// Compact, keys in ascending byte order at every level.
std::string free_json_text(const json::Value& v);

// ---- Reading a row column by column ----

namespace column_detail {

// Text that a JSON string holds as it is written: printable ASCII without a quotation mark
// or backslash.
inline bool plain_json_text(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// Takes `"<plain text>"` off the front of `t`.
inline std::optional<std::string_view> take_plain_string(std::string_view& t) {
  if (!t.starts_with('"')) return std::nullopt;
  const size_t end = t.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view s = t.substr(1, end - 1);
  if (!plain_json_text(s)) return std::nullopt;
  t.remove_prefix(end + 1);
  return s;
}

template <class M>
struct is_text_id : std::false_type {};
template <class Tag>
struct is_text_id<ids::Id<Tag>> : std::true_type {};
template <class M>
constexpr bool is_text_member = std::is_same_v<M, std::string> || is_text_id<M>::value;

// The text json::to_text writes for a tagged variant whose alternative holds one text field,
// {"<tag>":"<name>","<key>":"<text>"} with nothing to unescape, read without the parser (every
// row of a long list carries one). Any other text: nothing, and the parser reads it.
template <class V>
std::optional<V> canonical_tagged(std::string_view t) {
  constexpr std::string_view tag = json::TaggedEnum<V>::tag;
  if (!t.starts_with("{\"") || !t.substr(2).starts_with(tag) || !t.substr(2 + tag.size()).starts_with("\":"))
    return std::nullopt;
  t.remove_prefix(2 + tag.size() + 2);
  auto name = take_plain_string(t);
  if (!name || !t.starts_with(',')) return std::nullopt;
  t.remove_prefix(1);
  auto key = take_plain_string(t);
  if (!key || !t.starts_with(':')) return std::nullopt;
  t.remove_prefix(1);
  auto text = take_plain_string(t);
  if (!text || t != "}") return std::nullopt;
  std::optional<V> out;
  auto try_alternative = [&]<size_t I>(std::integral_constant<size_t, I>) {
    using Alt = std::variant_alternative_t<I, V>;
    if (out || Alt::json_tag != *name) return;
    const auto fields = Alt::json_fields();
    if constexpr (std::tuple_size_v<decltype(fields)> == 1) {
      const auto& f = std::get<0>(fields);
      using M = typename std::decay_t<decltype(f)>::member_type;
      if constexpr (is_text_member<M>) {
        if (f.key != *key) return;
        Alt alt{};
        alt.*(f.member) = M(std::string(*text));
        out.emplace(std::in_place_index<I>, std::move(alt));
      }
    }
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (try_alternative(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

}  // namespace column_detail

// Reads the columns in order, keeping the first error, so that readers stay flat.
class ColumnReader {
 public:
  explicit ColumnReader(const Row& r) : r_(r) {}

  std::string text() { return take(r_.text(next()), std::string{}); }
  std::optional<std::string> opt_text() { return take(r_.opt_text(next()), std::optional<std::string>{}); }
  int64_t i64() { return take(r_.i64(next()), int64_t{0}); }
  std::optional<int64_t> opt_i64() { return take(r_.opt_i64(next()), std::optional<int64_t>{}); }
  int32_t i32() { return take(r_.i32(next()), int32_t{0}); }
  uint32_t u32() { return take(r_.u32(next()), uint32_t{0}); }
  double f64() { return take(r_.f64(next()), 0.0); }
  std::optional<double> opt_f64() { return take(r_.opt_f64(next()), std::optional<double>{}); }
  bool flag() { return take(r_.flag(next()), false); }
  Instant instant();
  std::optional<Instant> opt_instant();
  // A JSON column of type T: strict text, then parsed; unparsable text gives `fallback`.
  template <class T>
  T json_or(T fallback) {
    std::string_view t = text_view();
    if (err_) return fallback;
    if constexpr (std::is_same_v<T, json::Value>) {
      if (keep_free_json_) return json::Value(std::move(t));
    }
    if constexpr (json::Tagged<T>) {
      if (auto fast = column_detail::canonical_tagged<T>(t)) return std::move(*fast);
    }
    if constexpr (json::UnitEnum<T>) {
      std::string_view rest = t;
      if (auto name = column_detail::take_plain_string(rest); name && rest.empty())
        if (auto e = json::enum_from_name<T>(*name)) return *e;
    }
    if constexpr (std::is_same_v<T, json::Value>) {
      // A free value reads as from_text would, its texts moved rather than copied out of the
      // parsed tree.
      auto v = json::parse_value(t);
      return v ? std::move(*v) : std::move(fallback);
    } else {
      auto v = json::from_text<T>(t);
      return v ? std::move(*v) : std::move(fallback);
    }
  }
  // An optional JSON column: NULL and unparsable text are both absent.
  template <class T>
  std::optional<T> opt_json() {
    auto t = opt_text_view();
    if (err_ || !t) return std::nullopt;
    auto v = json::from_text<std::optional<T>>(*t);
    return v ? std::move(*v) : std::nullopt;
  }
  // An actor column: never guessed.
  model::Actor actor();
  // Free JSON columns (json::Value) are then kept as their stored text, in a string value, for
  // `settle_row` to parse: a reader that holds a lock leaves the parsing until after it.
  void keep_free_json_text() { keep_free_json_ = true; }
  // Optional text that is absent whenever it cannot be read as optional text.
  std::optional<std::string> lenient_opt_text();

  template <class T>
  CoreResult<T> finish(T value) {
    if (err_) return std::unexpected(*err_);
    return value;
  }

 private:
  int next() { return pos_++; }
  // Texts that are only looked at (parsed, matched), never kept: no copy. Valid until the
  // statement steps.
  std::string_view text_view() { return take(r_.text_view(next()), std::string_view{}); }
  std::optional<std::string_view> opt_text_view();
  template <class T>
  T take(CoreResult<T> r, T otherwise) {
    if (err_) return otherwise;
    if (!r) {
      err_ = r.error();
      return otherwise;
    }
    return std::move(*r);
  }

  const Row& r_;
  int pos_ = 0;
  std::optional<CoreError> err_;
  bool keep_free_json_ = false;
};

// A free JSON column's stored text as a value, as a reader that parses at once gives it.
json::Value stored_free_json(std::string_view text);

// ---- How a member type is stored ----

namespace column_detail {

template <class T>
struct is_id : std::false_type {};
template <class Tag>
struct is_id<ids::Id<Tag>> : std::true_type {};

template <class T>
struct Optional {
  using type = void;
};
template <class T>
struct Optional<std::optional<T>> {
  using type = T;
};

template <class T>
concept JsonText = json::Tagged<T> || json::UnitEnum<T> || json::Record<T>;

}  // namespace column_detail

// What a JSON column holds when its text does not read.
template <class T>
T unreadable_fallback();
template <>
inline model::TrackKind unreadable_fallback<model::TrackKind>() { return model::TrackKind::Video; }
template <>
inline model::ContainerKind unreadable_fallback<model::ContainerKind>() { return model::ContainerKind::Free; }
template <>
inline model::MediaKind unreadable_fallback<model::MediaKind>() { return model::MediaKind::Other; }
template <>
inline model::SoundChannels unreadable_fallback<model::SoundChannels>() { return model::SoundChannels::Auto; }
template <>
inline model::CurationRating unreadable_fallback<model::CurationRating>() { return model::CurationRating::None; }
template <>
inline model::JobStatus unreadable_fallback<model::JobStatus>() { return model::JobStatus::Queued; }
template <>
inline model::ReviewNoteStatus unreadable_fallback<model::ReviewNoteStatus>() { return model::ReviewNoteStatus::Open; }
template <>
inline model::ClipSource unreadable_fallback<model::ClipSource>() { return model::clip_source::Title{}; }
template <>
inline model::NodeKind unreadable_fallback<model::NodeKind>() { return model::node_kind::MediaInput{}; }
template <>
inline json::Value unreadable_fallback<json::Value>() { return json::Value(); }
template <>
inline model::TransitionKind unreadable_fallback<model::TransitionKind>() { return model::TransitionKind::CrossDissolve; }
template <>
inline model::TransitionAlignment unreadable_fallback<model::TransitionAlignment>() {
  return model::TransitionAlignment::Center;
}

// The column form of one member type: `write` gives its value, `read` takes it from a row.
template <class M>
struct ColumnCodec {
  static SqlValue write(const M& v) {
    using column_detail::Optional;
    if constexpr (std::is_same_v<M, std::string>) return sql_text(v);
    else if constexpr (column_detail::is_id<M>::value) return sql_text(v.str());
    else if constexpr (std::is_same_v<M, bool>) return sql_flag(v);
    else if constexpr (std::is_integral_v<M>) return sql_int(static_cast<int64_t>(v));
    else if constexpr (std::is_same_v<M, double>) return sql_real(v);
    else if constexpr (std::is_same_v<M, float>) return sql_real(static_cast<double>(v));  // widened
    else if constexpr (std::is_same_v<M, Instant>) return sql_text(instant_text(v));
    else if constexpr (std::is_same_v<M, model::Actor>) return sql_text(actor_text(v));
    else if constexpr (std::is_same_v<M, json::Value>) return sql_text(free_json_text(v));
    else if constexpr (column_detail::JsonText<M>) return sql_text(json::to_text(v));
    else {
      static_assert(!std::is_void_v<typename Optional<M>::type>, "no column form for this type");
      if (!v) return sql_null();
      return ColumnCodec<typename Optional<M>::type>::write(*v);
    }
  }

  static M read(ColumnReader& c) {
    using column_detail::Optional;
    if constexpr (std::is_same_v<M, std::string>) return c.text();
    else if constexpr (column_detail::is_id<M>::value) return M(c.text());
    else if constexpr (std::is_same_v<M, bool>) return c.flag();
    else if constexpr (std::is_same_v<M, int64_t>) return c.i64();
    else if constexpr (std::is_same_v<M, int32_t>) return c.i32();
    else if constexpr (std::is_same_v<M, uint32_t>) return c.u32();
    else if constexpr (std::is_same_v<M, double>) return c.f64();
    else if constexpr (std::is_same_v<M, float>) return model::narrow_f32(c.f64());
    else if constexpr (std::is_same_v<M, Instant>) return c.instant();
    else if constexpr (std::is_same_v<M, model::Actor>) return c.actor();
    else if constexpr (std::is_same_v<M, json::Value> || column_detail::JsonText<M>)
      return c.json_or(unreadable_fallback<M>());
    else {
      using T = typename Optional<M>::type;
      static_assert(!std::is_void_v<T>, "no column form for this type");
      if constexpr (std::is_same_v<T, std::string>) return c.opt_text();
      else if constexpr (column_detail::is_id<T>::value) {
        auto t = c.opt_text();
        if (!t) return std::nullopt;
        return T(std::move(*t));
      } else if constexpr (std::is_same_v<T, double>) return c.opt_f64();
      else if constexpr (std::is_same_v<T, int64_t>) return c.opt_i64();
      else if constexpr (std::is_same_v<T, Instant>) return c.opt_instant();
      else return c.opt_json<T>();
    }
  }
};

// ---- Column tables ----

template <class R>
struct Column {
  std::string_view name;
  // Appends the member's value; null for a column the database assigns (never inserted).
  void (*write)(const R&, std::vector<SqlValue>&) = nullptr;
  void (*read)(ColumnReader&, R&) = nullptr;
  // Parses what a reader keeping free JSON text left in the member; none for other columns.
  void (*settle)(R&) = nullptr;
};

namespace column_detail {
template <class>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using record = R;
  using member = M;
};

template <auto Member, class R, class M>
constexpr void (*settler())(R&) {
  if constexpr (std::is_same_v<M, json::Value>) {
    return [](R& r) {
      json::Value& v = r.*Member;
      if (v.is_string()) v = stored_free_json(v.template get_ref<const std::string&>());
    };
  } else {
    return nullptr;
  }
}
}  // namespace column_detail

// A column stored in the form of its member's type.
template <auto Member>
constexpr auto column(std::string_view name) {
  using R = typename column_detail::MemberOf<decltype(Member)>::record;
  using M = typename column_detail::MemberOf<decltype(Member)>::member;
  return Column<R>{name, [](const R& r, std::vector<SqlValue>& out) { out.push_back(ColumnCodec<M>::write(r.*Member)); },
                   [](ColumnReader& c, R& r) { r.*Member = ColumnCodec<M>::read(c); },
                   column_detail::settler<Member, R, M>()};
}
// A column the database assigns (an autoincrement): read, never inserted.
template <auto Member>
constexpr auto assigned_column(std::string_view name) {
  auto c = column<Member>(name);
  c.write = nullptr;
  return c;
}
// Optional text that reads as absent whatever else the column holds (added by a migration).
template <auto Member>
constexpr auto lenient_column(std::string_view name) {
  auto c = column<Member>(name);
  using R = typename column_detail::MemberOf<decltype(Member)>::record;
  c.read = [](ColumnReader& reader, R& r) { r.*Member = reader.lenient_opt_text(); };
  return c;
}

// Specialised per record: `name` (the table) and `columns` (a std::array of Column).
template <class R>
struct ColumnTable;

// ---- Derived: values, row reader, statement texts ----

// The values an INSERT binds, in table order.
template <class R>
std::vector<SqlValue> column_values(const R& record) {
  std::vector<SqlValue> out;
  out.reserve(ColumnTable<R>::columns.size());
  for (const auto& c : ColumnTable<R>::columns)
    if (c.write) c.write(record, out);
  return out;
}

// A row of a statement that selected the table's columns (see `select_sql`).
template <class R>
CoreResult<R> read_row(const Row& row) {
  ColumnReader reader(row);
  R record{};
  for (const auto& c : ColumnTable<R>::columns) c.read(reader, record);
  return reader.finish(std::move(record));
}

// The same, with the free JSON columns left as their stored text until `settle_row`.
template <class R>
CoreResult<R> read_row_keeping_json(const Row& row) {
  ColumnReader reader(row);
  reader.keep_free_json_text();
  R record{};
  for (const auto& c : ColumnTable<R>::columns) c.read(reader, record);
  return reader.finish(std::move(record));
}

template <class R>
void settle_row(R& record) {
  for (const auto& c : ColumnTable<R>::columns)
    if (c.settle) c.settle(record);
}

namespace column_detail {

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  char chars[N]{};
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <class R>
constexpr std::string column_list(std::string_view prefix, bool inserted_only) {
  std::string out;
  for (const auto& c : ColumnTable<R>::columns) {
    if (inserted_only && !c.write) continue;
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c.name;
  }
  return out;
}

template <class R>
constexpr std::string placeholders() {
  std::string out;
  int n = 0;
  for (const auto& c : ColumnTable<R>::columns) {
    if (!c.write) continue;
    if (n > 0) out += ", ";
    ++n;
    out += "?";
    // Up to 999 columns, far more than any table has.
    if (n >= 100) out += static_cast<char>('0' + n / 100);
    if (n >= 10) out += static_cast<char>('0' + n / 10 % 10);
    out += static_cast<char>('0' + n % 10);
  }
  return out;
}

// The text a captureless builder returns, as a NUL-terminated array fixed at compile time.
template <class Build>
consteval auto freeze(Build) {
  constexpr std::size_t n = Build{}().size();
  std::array<char, n + 1> out{};
  const std::string text = Build{}();
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

template <class R>
inline constexpr auto kInsert = freeze([] {
  return "INSERT INTO " + std::string(ColumnTable<R>::name) + " (" + column_list<R>("", true) + ") VALUES (" +
         placeholders<R>() + ")";
});

template <class R, Literal Tail, Literal Prefix>
inline constexpr auto kSelect = freeze([] {
  std::string tail(Tail.view());
  return "SELECT " + column_list<R>(Prefix.view(), false) + " FROM " + std::string(ColumnTable<R>::name) +
         (tail.empty() ? "" : " ") + tail;
});

}  // namespace column_detail

// "INSERT INTO <table> (<columns>) VALUES (?1, ..., ?n)", bound with `column_values`.
template <class R>
consteval Sql insert_sql() {
  return Sql(column_detail::kInsert<R>.data());
}
// "SELECT <columns> FROM <table> <tail>", read with `read_row`; with a prefix ("c.") the
// columns are named through an alias that the tail gives the table.
template <class R, column_detail::Literal Tail = "", column_detail::Literal Prefix = "">
consteval Sql select_sql() {
  return Sql(column_detail::kSelect<R, Tail, Prefix>.data());
}

// The table's column names in order (for tests that hold the tables against the schema).
template <class R>
std::vector<std::string_view> column_names() {
  std::vector<std::string_view> out;
  for (const auto& c : ColumnTable<R>::columns) out.push_back(c.name);
  return out;
}

// ---- The tables, in schema order ----

template <>
struct ColumnTable<model::ProjectMeta> {
  using R = model::ProjectMeta;
  static constexpr std::string_view name = "project_meta";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::title>("title"),
      column<&R::logline>("logline"),
      column<&R::budget_usd>("budget_usd"),
      column<&R::spent_usd>("spent_usd"),
      column<&R::review_before_sending>("review_before_sending"),
      column<&R::created_at>("created_at"),
      column<&R::updated_at>("updated_at"),
  };
};

template <>
struct ColumnTable<model::Timeline> {
  using R = model::Timeline;
  static constexpr std::string_view name = "timelines";
  static constexpr std::array columns{
      column<&R::id>("id"),         column<&R::name>("name"),     column<&R::fps_num>("fps_num"),
      column<&R::fps_den>("fps_den"), column<&R::width>("width"), column<&R::height>("height"),
      column<&R::created_at>("created_at"),
      // Added by migrations; older rows hold NULL (no mark).
      column<&R::mark_in>("mark_in"), column<&R::mark_out>("mark_out"),
  };
};

template <>
struct ColumnTable<model::Track> {
  using R = model::Track;
  static constexpr std::string_view name = "tracks";
  static constexpr std::array columns{
      column<&R::id>("id"),           column<&R::timeline_id>("timeline_id"), column<&R::name>("name"),
      column<&R::kind>("kind_json"), column<&R::order_index>("order_index"), column<&R::muted>("muted"),
      // Added by migrations, with the defaults older rows take.
      column<&R::sync_lock>("sync_lock"), column<&R::locked>("locked"), column<&R::gain_db>("gain_db"),
      column<&R::solo>("solo"),            column<&R::pan>("pan"),
  };
};

template <>
struct ColumnTable<model::Clip> {
  using R = model::Clip;
  static constexpr std::string_view name = "clips";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::track_id>("track_id"),
      column<&R::name>("name"),
      column<&R::source>("source_json"),
      column<&R::start_frame>("start_frame"),
      column<&R::duration_frames>("duration_frames"),
      column<&R::source_in_frame>("source_in_frame"),
      column<&R::speed>("speed"),
      column<&R::grade_json>("grade_json"),
      column<&R::created_by>("created_by_json"),
      // Added by migrations, with the defaults older rows take.
      column<&R::gain_db>("gain_db"),
      column<&R::fade_in_frames>("fade_in_frames"),
      column<&R::fade_out_frames>("fade_out_frames"),
      column<&R::effect_json>("effect_json"),
      column<&R::enabled>("enabled"),
      column<&R::pan>("pan"),
      column<&R::channels>("channels_json"),
      column<&R::channel>("channel"),
  };
};

template <>
struct ColumnTable<model::Marker> {
  using R = model::Marker;
  static constexpr std::string_view name = "markers";
  static constexpr std::array columns{
      column<&R::id>("id"),       column<&R::timeline_id>("timeline_id"), column<&R::frame>("frame"),
      column<&R::label>("label"), column<&R::color>("color"),             column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::Container> {
  using R = model::Container;
  static constexpr std::string_view name = "containers";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::name>("name"),
      column<&R::kind>("kind_json"),
      column<&R::parent_id>("parent_id"),
      column<&R::recipe_id>("recipe_id"),
      column<&R::created_by>("created_by_json"),
      column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::GraphNode> {
  using R = model::GraphNode;
  static constexpr std::string_view name = "graph_nodes";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::container_id>("container_id"),
      column<&R::name>("name"),
      column<&R::kind>("kind_json"),
      column<&R::params>("params_json"),
      column<&R::provenance>("provenance_json"),
      column<&R::output_media_id>("output_media_id"),
      column<&R::stale>("stale"),
      column<&R::created_by>("created_by_json"),
      column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::GraphEdge> {
  using R = model::GraphEdge;
  static constexpr std::string_view name = "graph_edges";
  static constexpr std::array columns{
      column<&R::id>("id"),           column<&R::from_node>("from_node"), column<&R::from_port>("from_port"),
      column<&R::to_node>("to_node"), column<&R::to_port>("to_port"),
  };
};

template <>
struct ColumnTable<model::BinBatch> {
  using R = model::BinBatch;
  static constexpr std::string_view name = "bin_batches";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::label>("label"),
      column<&R::created_by>("created_by_json"),
      column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::MediaItem> {
  using R = model::MediaItem;
  static constexpr std::string_view name = "media_items";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::rel_path>("rel_path"),
      column<&R::kind>("kind_json"),
      column<&R::batch_id>("batch_id"),
      column<&R::unseen>("unseen"),
      column<&R::rating>("rating_json"),
      column<&R::created_by>("created_by_json"),
      column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::ReviewNote> {
  using R = model::ReviewNote;
  static constexpr std::string_view name = "review_notes";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::timeline_id>("timeline_id"),
      column<&R::frame>("frame"),
      column<&R::text>("text"),
      column<&R::status>("status_json"),
      column<&R::author>("author_json"),
      column<&R::verdict_model>("verdict_model"),
      column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::AsyncJob> {
  using R = model::AsyncJob;
  static constexpr std::string_view name = "async_jobs";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::node_id>("node_id"),
      column<&R::provider_id>("provider_id"),
      column<&R::model_id>("model_id"),
      column<&R::prompt_as_sent>("prompt_as_sent"),
      column<&R::inputs_json>("inputs_json"),
      column<&R::quoted_cost_usd>("quoted_cost_usd"),
      column<&R::status>("status_json"),
      column<&R::progress>("progress"),
      column<&R::output_media_id>("output_media_id"),
      column<&R::error_message>("error_message"),
      column<&R::requested_by>("requested_by_json"),
      column<&R::created_at>("created_at"),
      column<&R::updated_at>("updated_at"),
      lenient_column<&R::external_request_id>("external_request_id"),
      lenient_column<&R::status_url>("status_url"),
  };
};

template <>
struct ColumnTable<model::PendingFeedback> {
  using R = model::PendingFeedback;
  static constexpr std::string_view name = "pending_feedback";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::target_kind>("target_kind"),
      column<&R::target_id>("target_id"),
      column<&R::summary>("summary"),
      column<&R::created_at>("created_at"),
      column<&R::sent_at>("sent_at"),
  };
};

template <>
struct ColumnTable<model::HistoryEntry> {
  using R = model::HistoryEntry;
  static constexpr std::string_view name = "history_entries";
  static constexpr std::array columns{
      assigned_column<&R::seq>("seq"),
      column<&R::id>("id"),
      column<&R::undo_batch_id>("undo_batch_id"),
      column<&R::actor>("actor_json"),
      column<&R::command_name>("command_name"),
      column<&R::summary>("summary"),
      column<&R::forward_json>("forward_json"),
      column<&R::inverse_json>("inverse_json"),
      column<&R::reverted>("reverted"),
      column<&R::created_at>("created_at"),
  };
};

template <>
struct ColumnTable<model::Transition> {
  using R = model::Transition;
  static constexpr std::string_view name = "transitions";
  static constexpr std::array columns{
      column<&R::id>("id"),
      column<&R::track_id>("track_id"),
      column<&R::from_clip_id>("from_clip_id"),
      column<&R::to_clip_id>("to_clip_id"),
      column<&R::kind>("kind_json"),
      column<&R::alignment>("alignment_json"),
      column<&R::duration_frames>("duration_frames"),
      column<&R::created_at>("created_at"),
  };
};

// Every record with a table of its own.
using TabledRecords =
    std::tuple<model::ProjectMeta, model::Timeline, model::Track, model::Clip, model::Marker, model::Container,
               model::GraphNode, model::GraphEdge, model::BinBatch, model::MediaItem, model::ReviewNote,
               model::AsyncJob, model::PendingFeedback, model::HistoryEntry, model::Transition>;

}  // namespace ov_core::storage

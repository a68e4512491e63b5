/*
 * Converts between ROS 2 messages and JSON or YAML by walking the introspection tables that give
 * each field's type, offset and access functions. Writing goes through an Encoder, which builds an
 * ordered JSON tree that is dumped as JSON or passed to emit for YAML. Reading parses the text and
 * lets a Decoder, with a small adapter per format, fill the message. Both track a Path, so that an
 * error can name the field. Type-erased readers decode twice, first into a Scratch instance and
 * then into the target; the detail functions decode once, into an already constructed message.
 */
#include "rosidl_json/rosidl_json.hpp"
#include "rosidl_json/nlohmann.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rosidl_typesupport_introspection_cpp/field_types.hpp"
#include "rosidl_typesupport_introspection_cpp/identifier.hpp"
#include "rosidl_typesupport_introspection_cpp/message_introspection.hpp"

namespace rosidl_json
{

// The what() text joins both parts, so path "a[1]" with reason "bad" gives "a[1]: bad"; an empty
// path gives the reason alone.
ConversionError::ConversionError(const std::string & path, const std::string & reason)
: std::runtime_error(path.empty() ? reason : path + ": " + reason), path_(path), reason_(reason)
{
}

// As the class's first non-inline virtual function, this destructor anchors the vtable and type
// information in this library instead of in each user of the header.
ConversionError::~ConversionError() = default;

namespace
{

namespace ti = rosidl_typesupport_introspection_cpp;
using ojson = nlohmann::ordered_json;

// rosidl gives a definition without fields one placeholder member; it is not
// part of the message as users see it.
constexpr const char * kPlaceholder = "structure_needs_at_least_one_member";

bool is_placeholder_only(const ti::MessageMembers * mm)
{
  return mm->member_count_ == 1 && std::strcmp(mm->members_[0].name_, kPlaceholder) == 0;
}

// Finds the introspection table behind a handle. A handle with another identifier is asked through
// its func to resolve to the introspection one; a null handle, or one that cannot be resolved,
// raises ConversionError with an empty path. Nested message fields are looked up here too.
const ti::MessageMembers * members_of(const rosidl_message_type_support_t * ts)
{
  if (ts == nullptr) {
    throw ConversionError("", "no type support given");
  }
  // Compared by content and not by address, so a copy of the identifier string in another library
  // still matches.
  if (ts->typesupport_identifier == nullptr ||
    std::strcmp(ts->typesupport_identifier, ti::typesupport_identifier) != 0)
  {
    const rosidl_message_type_support_t * resolved =
      ts->func != nullptr ? ts->func(ts, ti::typesupport_identifier) : nullptr;
    if (resolved == nullptr) {
      throw ConversionError(
        "", "type support does not lead to rosidl_typesupport_introspection_cpp");
    }
    ts = resolved;
  }
  return static_cast<const ti::MessageMembers *>(ts->data);
}

// Builds the name shown in errors by turning each "::" of the namespace into a slash:
// "std_msgs::msg" and "String" give "std_msgs/msg/String".
std::string type_name(const ti::MessageMembers * mm)
{
  std::string ns = mm->message_namespace_;
  std::string out;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (ns.compare(i, 2, "::") == 0) {
      out += '/';
      ++i;
    } else {
      out += ns[i];
    }
  }
  return out + "/" + mm->message_name_;
}

// ---------------------------------------------------------------------------
// Field paths, formatted only when an error is reported.

class Path
{
public:
  // The pointer is stored, not the text, so the name must stay valid until the matching pop. The
  // names pushed here come from the introspection tables.
  void push(const char * name) {segments_.push_back({name, 0});}
  void push(size_t index) {segments_.push_back({nullptr, index});}
  void pop() {segments_.pop_back();}

  std::string str() const
  {
    std::string out;
    for (const auto & s : segments_) {
      if (s.name != nullptr) {
        if (!out.empty()) {
          out += '.';
        }
        out += s.name;
      } else {
        out += '[' + std::to_string(s.index) + ']';
      }
    }
    return out;
  }

  // Names a key that has no segment of its own: an unknown field is reported before a Scope exists
  // for it.
  std::string with_key(const std::string & key) const
  {
    std::string base = str();
    return base.empty() ? key : base + "." + key;
  }

private:
  // A null name marks an array index; with a name, index is unused.
  struct Segment
  {
    const char * name;
    size_t index;
  };
  std::vector<Segment> segments_;
};

// Pushes one segment on construction and pops it on destruction, so the path stays balanced on
// early returns and exceptions. Scopes must be nested, because pop removes whichever segment is
// last.
class Scope
{
public:
  Scope(Path & path, const char * name)
  : path_(path) {path_.push(name);}
  Scope(Path & path, size_t index)
  : path_(path) {path_.push(index);}
  ~Scope() {path_.pop();}
  Scope(const Scope &) = delete;
  Scope & operator=(const Scope &) = delete;

private:
  Path & path_;
};

// The path is turned into text before the throw, because unwinding destroys the Scope objects and
// empties the path. As this never returns, functions with a result may end in a call to it.
[[noreturn]] void fail(const Path & path, const std::string & reason)
{
  throw ConversionError(path.str(), reason);
}

// ---------------------------------------------------------------------------
// UTF-8 / UTF-16

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string & s)
{
  // Bytes are read as unsigned, since a plain char can be negative and would then pass the ASCII
  // test below.
  const auto * p = reinterpret_cast<const unsigned char *>(s.data());
  const auto * end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    // The smallest code point that needs this many bytes; a lower result is an overlong form. C0
    // 80 decodes to 0, which is below 0x80, and is refused.
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3; cp = c & 0x07; min = 0x10000;
    } else {
      return false;
    }
    // Needs extra + 1 bytes, counting the lead byte. E2 followed by a single byte leaves end - p =
    // 2, which is not more than extra = 2, so the loop below cannot read past the end.
    if (end - p <= extra) {
      return false;
    }
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: for E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

// Splits the code point into six-bit groups, with the lead byte marking the length. U+00E9 becomes
// C3 A9, as 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29. Surrogates and values above U+10FFFF must be
// ruled out by the caller.
void append_utf8(std::string & out, uint32_t cp)
{
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns no value when a surrogate has no partner, because strict UTF-8 cannot express it; the
// encoder then reports an error with the field path.
std::optional<std::string> utf16_to_utf8(const std::u16string & s)
{
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Each half carries ten bits above an offset of 0x10000: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
      // Skips the low half, which would otherwise be met next as a lone surrogate and rejected.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

// Expects valid UTF-8 (checked before).
std::u16string utf8_to_utf16(const std::string & s)
{
  std::u16string out;
  const auto * p = reinterpret_cast<const unsigned char *>(s.data());
  const auto * end = p + s.size();
  while (p < end) {
    uint32_t cp;
    // The lead byte alone decides how many bytes are read, with no test against end. Decoder::text
    // has run valid_utf8 on the string by then.
    unsigned char c = *p;
    if (c < 0x80) {
      cp = c; p += 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu); p += 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); p += 3;
    } else {
      cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      p += 4;
    }
    // Code points beyond 16 bits become a pair: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D
    // give D83D and lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Floats

// The double that a float32 is written as: the value of its shortest decimal
// form, so that 0.1f reads "0.1" rather than "0.10000000149011612".
double float32_written(float f)
{
  // The shortest form of a float fits well within the buffer, so res.ec is not checked. Neither
  // to_chars nor from_chars depends on the locale.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f);
  double d = 0.0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Inverse of float32_written. Rounding that double to float is a second
// rounding and can, at a tie, land on a neighbour; checking the neighbours'
// written forms makes the round trip exact.
float float32_from_written(double d)
{
  float f = static_cast<float>(d);
  if (!std::isfinite(f) || float32_written(f) == d) {
    return f;
  }
  for (float g : {std::nextafter(f, -std::numeric_limits<float>::infinity()),
      std::nextafter(f, std::numeric_limits<float>::infinity())})
  {
    if (float32_written(g) == d) {
      return g;
    }
  }
  // No float is written exactly as d, for example when the text has more digits than float32 can
  // hold, so the rounded value stands.
  return f;
}

// Changes ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes
// pass through as they are.
std::string lower(std::string s)
{
  for (auto & c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Maps the accepted words, in any letter case, to a double; other text gives no value.
// YamlAdapter::number also uses it, to keep such words away from from_chars, which would itself
// accept "inf" and "nan".
std::optional<double> nonfinite_from_text(const std::string & text)
{
  const std::string t = lower(text);
  if (t == "nan" || t == ".nan" || t == "+nan" || t == "-nan") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (t == "inf" || t == "+inf" || t == "infinity" || t == "+infinity" || t == ".inf" ||
    t == "+.inf")
  {
    return std::numeric_limits<double>::infinity();
  }
  if (t == "-inf" || t == "-infinity" || t == "-.inf") {
    return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

std::string double_text(double d)
{
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------
// Encoding: message -> ordered JSON tree (field order kept)

enum class NonFinite { kString, kNumber };

// Builds the tree by recursion over the member tables: message handles structure, scalar converts
// one value, and element fetches an item of a primitive array before passing it to scalar. The
// path follows the walk and is used for errors alone.
class Encoder
{
public:
  explicit Encoder(NonFinite nonfinite)
  : nonfinite_(nonfinite) {}

  ojson message(const ti::MessageMembers * mm, const void * msg)
  {
    ojson obj = ojson::object();
    // Without this test the placeholder would appear as a field. Nested empty messages are covered
    // too, as they also come through here.
    if (is_placeholder_only(mm)) {
      return obj;
    }
    for (uint32_t k = 0; k < mm->member_count_; ++k) {
      const ti::MessageMember & m = mm->members_[k];
      Scope scope(path_, m.name_);
      // Fields are found by byte offset, so msg must be exactly the C++ type that mm describes.
      const void * field = static_cast<const char *>(msg) + m.offset_;
      if (!m.is_array_) {
        obj[m.name_] = m.type_id_ == ti::ROS_TYPE_MESSAGE ?
          message(members_of(m.members_), field) : scalar(m.type_id_, field);
        continue;
      }
      const size_t n = m.size_function(field);
      ojson arr = ojson::array();
      arr.get_ref<ojson::array_t &>().reserve(n);
      if (m.type_id_ == ti::ROS_TYPE_MESSAGE) {
        const ti::MessageMembers * sub = members_of(m.members_);
        for (size_t i = 0; i < n; ++i) {
          Scope item(path_, i);
          arr.push_back(message(sub, m.get_const_function(field, i)));
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          Scope item(path_, i);
          arr.push_back(element(m, field, i));
        }
      }
      obj[m.name_] = std::move(arr);
    }
    return obj;
  }

private:
  // A JSON number cannot express NaN or infinity. In kNumber mode the value stays a float in the
  // tree, and emit spells it for YAML; in kString mode it becomes one of three words.
  ojson floating(double v, bool is_float32) const
  {
    if (!std::isfinite(v)) {
      if (nonfinite_ == NonFinite::kNumber) {
        return v;
      }
      return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
    }
    return is_float32 ? float32_written(static_cast<float>(v)) : v;
  }

  // Checked here so that the error names the field; otherwise the JSON library would throw while
  // dumping, without a path.
  ojson string_value(const std::string & s) const
  {
    if (!valid_utf8(s)) {
      fail(path_, "string is not valid UTF-8");
    }
    return s;
  }

  // `p` points to a value of the C++ type the generator uses for `type`.
  ojson scalar(uint8_t type, const void * p) const
  {
    switch (type) {
      case ti::ROS_TYPE_FLOAT: return floating(*static_cast<const float *>(p), true);
      case ti::ROS_TYPE_DOUBLE: return floating(*static_cast<const double *>(p), false);
      case ti::ROS_TYPE_LONG_DOUBLE:
        // Narrowed to double, the float type the JSON tree stores, so digits beyond its precision
        // are lost.
        return floating(static_cast<double>(*static_cast<const long double *>(p)), false);
      case ti::ROS_TYPE_CHAR:
      case ti::ROS_TYPE_OCTET:
      case ti::ROS_TYPE_UINT8: return *static_cast<const unsigned char *>(p);
      case ti::ROS_TYPE_INT8: return *static_cast<const int8_t *>(p);
      case ti::ROS_TYPE_UINT16: return *static_cast<const uint16_t *>(p);
      case ti::ROS_TYPE_INT16: return *static_cast<const int16_t *>(p);
      case ti::ROS_TYPE_UINT32: return *static_cast<const uint32_t *>(p);
      case ti::ROS_TYPE_INT32: return *static_cast<const int32_t *>(p);
      case ti::ROS_TYPE_UINT64: return *static_cast<const uint64_t *>(p);
      case ti::ROS_TYPE_INT64: return *static_cast<const int64_t *>(p);
      case ti::ROS_TYPE_WCHAR:
        return static_cast<uint16_t>(*static_cast<const char16_t *>(p));
      case ti::ROS_TYPE_BOOLEAN: return *static_cast<const bool *>(p);
      case ti::ROS_TYPE_STRING: return string_value(*static_cast<const std::string *>(p));
      case ti::ROS_TYPE_WSTRING: {
          auto utf8 = utf16_to_utf8(*static_cast<const std::u16string *>(p));
          if (!utf8) {
            fail(path_, "wstring is not valid UTF-16");
          }
          return *utf8;
        }
      default:
        fail(path_, "unsupported field type id " + std::to_string(type));
    }
  }

  template<typename V>
  ojson fetched(const ti::MessageMember & m, const void * field, size_t i) const
  {
    V value{};
    m.fetch_function(field, i, &value);
    return scalar(m.type_id_, &value);
  }

  // Elements of primitive arrays are copied out with fetch_function: it is the
  // only access that works for std::vector<bool>.
  ojson element(const ti::MessageMember & m, const void * field, size_t i) const
  {
    // Picks the C++ type that fetch_function writes for this id. It must match the type scalar
    // reads for the same id, since both work through untyped pointers; a new id has to be added to
    // both switches.
    switch (m.type_id_) {
      case ti::ROS_TYPE_FLOAT: return fetched<float>(m, field, i);
      case ti::ROS_TYPE_DOUBLE: return fetched<double>(m, field, i);
      case ti::ROS_TYPE_LONG_DOUBLE: return fetched<long double>(m, field, i);
      case ti::ROS_TYPE_CHAR:
      case ti::ROS_TYPE_OCTET:
      case ti::ROS_TYPE_UINT8: return fetched<unsigned char>(m, field, i);
      case ti::ROS_TYPE_INT8: return fetched<int8_t>(m, field, i);
      case ti::ROS_TYPE_UINT16: return fetched<uint16_t>(m, field, i);
      case ti::ROS_TYPE_INT16: return fetched<int16_t>(m, field, i);
      case ti::ROS_TYPE_UINT32: return fetched<uint32_t>(m, field, i);
      case ti::ROS_TYPE_INT32: return fetched<int32_t>(m, field, i);
      case ti::ROS_TYPE_UINT64: return fetched<uint64_t>(m, field, i);
      case ti::ROS_TYPE_INT64: return fetched<int64_t>(m, field, i);
      case ti::ROS_TYPE_WCHAR: return fetched<char16_t>(m, field, i);
      case ti::ROS_TYPE_BOOLEAN: return fetched<bool>(m, field, i);
      case ti::ROS_TYPE_STRING: return fetched<std::string>(m, field, i);
      case ti::ROS_TYPE_WSTRING: return fetched<std::u16string>(m, field, i);
      default:
        fail(path_, "unsupported field type id " + std::to_string(m.type_id_));
    }
  }

  NonFinite nonfinite_;
  Path path_;
};

// ---------------------------------------------------------------------------
// Decoding: document tree -> message, through a small adapter per format.

struct Number
{
  // Says which of i, u and f to read. The others may hold leftovers: YAML text "12.5" sets u to 12
  // before it is read as a float.
  enum Kind { kSigned, kUnsigned, kFloat } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
  // Text whose magnitude is beyond double (f is then infinite).
  bool overflow = false;
};

// Gives Decoder its view of an nlohmann::json document. Nodes are pointers into that document, so
// it must outlive the decoding.
struct JsonAdapter
{
  using Node = const nlohmann::json *;
  static constexpr const char * kObject = "an object";
  static constexpr const char * kArray = "an array";

  static std::string kind(Node n)
  {
    switch (n->type()) {
      case nlohmann::json::value_t::null: return "null";
      case nlohmann::json::value_t::boolean: return "a boolean";
      case nlohmann::json::value_t::string: return "a string";
      case nlohmann::json::value_t::array: return "an array";
      case nlohmann::json::value_t::object: return "an object";
      case nlohmann::json::value_t::number_float: return "a number (" + n->dump() + ")";
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned: return "an integer (" + n->dump() + ")";
      default: return "an unsupported value";
    }
  }
  static bool is_object(Node n) {return n->is_object();}
  static bool is_array(Node n) {return n->is_array();}
  static bool is_null(Node n) {return n->is_null();}
  static size_t size(Node n) {return n->size();}
  static Node at(Node n, size_t i) {return &(*n)[i];}

  template<typename F>
  static void for_each_member(Node n, const Path &, F && f)
  {
    // nlohmann::json sorts object keys, so fields are visited by name and not in the order of the
    // text. With several bad fields, this decides which one is reported.
    for (auto it = n->begin(); it != n->end(); ++it) {
      f(it.key(), &it.value());
    }
  }

  static std::optional<bool> boolean(Node n)
  {
    if (n->is_boolean()) {
      return n->get<bool>();
    }
    return std::nullopt;
  }

  static std::optional<Number> number(Node n)
  {
    Number num{Number::kFloat};
    // This test must come first, because is_number_integer is true for unsigned values too; the
    // other order would read 18446744073709551615 through int64_t.
    if (n->is_number_unsigned()) {
      num.kind = Number::kUnsigned;
      num.u = n->get<uint64_t>();
    } else if (n->is_number_integer()) {
      num.kind = Number::kSigned;
      num.i = n->get<int64_t>();
    } else if (n->is_number_float()) {
      num.f = n->get<double>();
    } else {
      return std::nullopt;
    }
    return num;
  }

  static std::optional<std::string> string(Node n)
  {
    if (n->is_string()) {
      return n->get<std::string>();
    }
    return std::nullopt;
  }

  // Text that may spell a non-finite float.
  static std::optional<std::string> float_word(Node n) {return string(n);}
};

// Gives Decoder the same view of a yaml-cpp tree. YAML scalars arrive as text, so boolean and
// number judge the spelling, and a quoted scalar is neither of the two.
struct YamlAdapter
{
  using Node = YAML::Node;
  static constexpr const char * kObject = "a mapping";
  static constexpr const char * kArray = "a sequence";

  // yaml-cpp tags a quoted scalar with "!", which is how "12" in quotes is told from a plain 12.
  static bool plain(const Node & n) {return n.IsScalar() && n.Tag() != "!";}

  static std::string kind(const Node & n)
  {
    if (n.IsNull()) {
      return "null";
    }
    if (n.IsMap()) {
      return "a mapping";
    }
    if (n.IsSequence()) {
      return "a sequence";
    }
    if (n.IsScalar()) {
      return (plain(n) ? "the scalar " : "the quoted scalar ") + quoted(n.Scalar());
    }
    return "an undefined value";
  }
  static std::string quoted(const std::string & s)
  {
    return "\"" + (s.size() > 40 ? s.substr(0, 40) + "..." : s) + "\"";
  }
  static bool is_object(const Node & n) {return n.IsMap();}
  static bool is_array(const Node & n) {return n.IsSequence();}
  static bool is_null(const Node & n) {return n.IsNull();}
  static size_t size(const Node & n) {return n.size();}
  static Node at(const Node & n, size_t i) {return n[i];}

  template<typename F>
  static void for_each_member(const Node & n, const Path & path, F && f)
  {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) {
        fail(path, "mapping keys must be plain field names");
      }
      f(it->first.Scalar(), it->second);
    }
  }

  // Takes just these spellings; older YAML words such as yes, no, on and off are refused.
  static std::optional<bool> boolean(const Node & n)
  {
    if (!plain(n)) {
      return std::nullopt;
    }
    const std::string & s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      return true;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      return false;
    }
    return std::nullopt;
  }

  // Tries a 64-bit integer first and a float second, so large integers keep all their digits. A
  // result counts only if the whole text was used: "12abc" and "0x10" both stop early and give no
  // number.
  static std::optional<Number> number(const Node & n)
  {
    if (!plain(n)) {
      return std::nullopt;
    }
    std::string s = n.Scalar();
    if (!s.empty() && s[0] == '+') {
      s.erase(0, 1);
    }
    if (s.empty()) {
      return std::nullopt;
    }
    const char * b = s.data();
    const char * e = s.data() + s.size();
    Number num{Number::kSigned};
    // Text without a minus is read as unsigned, so values up to 18446744073709551615 fit; negative
    // text is read as signed.
    if (s[0] != '-') {
      auto r = std::from_chars(b, e, num.u);
      if (r.ec == std::errc() && r.ptr == e) {
        num.kind = Number::kUnsigned;
        return num;
      }
    } else {
      auto r = std::from_chars(b, e, num.i);
      if (r.ec == std::errc() && r.ptr == e) {
        return num;
      }
    }
    // Not a 64-bit integer: read as a float. A magnitude beyond double
    // becomes an infinity, which every numeric field reports as out of range.
    if (nonfinite_from_text(s)) {
      // Left for float_word to pick up in float fields; an integer field reports the scalar as not
      // being an integer.
      return std::nullopt;
    }
    num.kind = Number::kFloat;
    auto r = std::from_chars(b, e, num.f);
    if (r.ptr != e) {
      return std::nullopt;
    }
    // from_chars leaves num.f unchanged in this case, so infinity is set by hand: "-1e999" becomes
    // negative infinity. The overflow flag tells it apart from a value spelled as a word.
    if (r.ec == std::errc::result_out_of_range) {
      num.f = (s[0] == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
      num.overflow = true;
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
    return num;
  }

  static std::optional<std::string> string(const Node & n)
  {
    if (n.IsScalar()) {
      return n.Scalar();
    }
    return std::nullopt;
  }

  // Takes quoted words as well, so both .nan and ".nan" fill a float field.
  static std::optional<std::string> float_word(const Node & n) {return string(n);}
};

// Fills a message from a document tree, with A supplying the node type and access functions. Keys
// are matched to members in message, arrays and nesting are handled in member, and scalar checks
// and stores one value. The first error throws and leaves earlier fields written, so callers
// decode into a fresh or scratch object first.
template<typename A>
class Decoder
{
  using Node = typename A::Node;

public:
  // Walks the keys of the document and not the members of the type, so absent fields keep what msg
  // already holds; msg must be initialised beforehand.
  void message(const ti::MessageMembers * mm, const Node & n, void * msg)
  {
    if (!A::is_object(n)) {
      fail(path_, std::string("expected ") + A::kObject + ", got " + A::kind(n));
    }
    A::for_each_member(
      n, path_, [&](const std::string & key, const Node & value) {
        const ti::MessageMember * m = find(mm, key);
        if (m == nullptr) {
          if (is_placeholder_only(mm)) {
            if (key == kPlaceholder) {
              return;
            }
            throw ConversionError(path_.with_key(key), "unknown field: " + type_name(mm) +
            " has no fields");
          }
          throw ConversionError(
            path_.with_key(key), "unknown field: " + type_name(mm) + " has no such field");
        }
        // Uses the name from the type table, not the document's key, because the path keeps only
        // the pointer.
        Scope scope(path_, m->name_);
        member(*m, value, static_cast<char *>(msg) + m->offset_);
      });
  }

  const Path & path() const {return path_;}

private:
  static const ti::MessageMember * find(const ti::MessageMembers * mm, const std::string & key)
  {
    for (uint32_t k = 0; k < mm->member_count_; ++k) {
      if (key == mm->members_[k].name_) {
        return &mm->members_[k];
      }
    }
    return nullptr;
  }

  void member(const ti::MessageMember & m, const Node & n, void * field)
  {
    if (!m.is_array_) {
      if (m.type_id_ == ti::ROS_TYPE_MESSAGE) {
        message(members_of(m.members_), n, field);
      } else {
        scalar(m, n, field);
      }
      return;
    }
    if (!A::is_array(n)) {
      fail(path_, std::string("expected ") + A::kArray + ", got " + A::kind(n));
    }
    const size_t len = A::size(n);
    // array_size_ has two meanings. Without is_upper_bound_, a nonzero value is the exact length
    // of a fixed array; with it, the value is the most a bounded sequence may hold. So uint8[3]
    // takes exactly three elements, uint8[<=3] up to three, and uint8[], with size 0, has no
    // limit.
    if (m.array_size_ > 0 && !m.is_upper_bound_) {
      if (len != m.array_size_) {
        fail(
          path_, "expected exactly " + std::to_string(m.array_size_) + " elements, got " +
          std::to_string(len));
      }
    } else {
      if (m.is_upper_bound_ && len > m.array_size_) {
        fail(
          path_, "at most " + std::to_string(m.array_size_) + " elements allowed, got " +
          std::to_string(len));
      }
      // Must come before the loops below, which write to elements by index and do not append.
      m.resize_function(field, len);
    }
    if (m.type_id_ == ti::ROS_TYPE_MESSAGE) {
      const ti::MessageMembers * sub = members_of(m.members_);
      for (size_t i = 0; i < len; ++i) {
        Scope item(path_, i);
        message(sub, A::at(n, i), m.get_function(field, i));
      }
      return;
    }
    for (size_t i = 0; i < len; ++i) {
      Scope item(path_, i);
      element(m, A::at(n, i), field, i);
    }
  }

  // Decodes into a local and stores it afterwards, so a value that fails its check never reaches
  // the array. V must be the type scalar writes for this id.
  template<typename V>
  void assigned(const ti::MessageMember & m, const Node & n, void * field, size_t i)
  {
    V value{};
    scalar(m, n, &value);
    m.assign_function(field, i, &value);
  }

  // Elements of primitive arrays go in through assign_function: it is the only
  // access that works for std::vector<bool>.
  void element(const ti::MessageMember & m, const Node & n, void * field, size_t i)
  {
    switch (m.type_id_) {
      case ti::ROS_TYPE_FLOAT: return assigned<float>(m, n, field, i);
      case ti::ROS_TYPE_DOUBLE: return assigned<double>(m, n, field, i);
      case ti::ROS_TYPE_LONG_DOUBLE: return assigned<long double>(m, n, field, i);
      case ti::ROS_TYPE_CHAR:
      case ti::ROS_TYPE_OCTET:
      case ti::ROS_TYPE_UINT8: return assigned<unsigned char>(m, n, field, i);
      case ti::ROS_TYPE_INT8: return assigned<int8_t>(m, n, field, i);
      case ti::ROS_TYPE_UINT16: return assigned<uint16_t>(m, n, field, i);
      case ti::ROS_TYPE_INT16: return assigned<int16_t>(m, n, field, i);
      case ti::ROS_TYPE_UINT32: return assigned<uint32_t>(m, n, field, i);
      case ti::ROS_TYPE_INT32: return assigned<int32_t>(m, n, field, i);
      case ti::ROS_TYPE_UINT64: return assigned<uint64_t>(m, n, field, i);
      case ti::ROS_TYPE_INT64: return assigned<int64_t>(m, n, field, i);
      case ti::ROS_TYPE_WCHAR: return assigned<char16_t>(m, n, field, i);
      case ti::ROS_TYPE_BOOLEAN: return assigned<bool>(m, n, field, i);
      case ti::ROS_TYPE_STRING: return assigned<std::string>(m, n, field, i);
      case ti::ROS_TYPE_WSTRING: return assigned<std::u16string>(m, n, field, i);
      default:
        fail(path_, "unsupported field type id " + std::to_string(m.type_id_));
    }
  }

  // `out` points to a value of the C++ type the generator uses for the type.
  void scalar(const ti::MessageMember & m, const Node & n, void * out)
  {
    switch (m.type_id_) {
      case ti::ROS_TYPE_FLOAT: {
          const double d = floating(n);
          // Values up to half a unit beyond FLT_MAX still round to FLT_MAX (its
          // shortest form 3.4028235e+38 is one of them); from 2^128 - 2^103
          // on they would become infinite.
          const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
          // NaN and infinity skip the range check, as float32 can hold them.
          if (std::isfinite(d) && std::fabs(d) >= limit) {
            fail(path_, "out of range for float32 (" + double_text(d) + ")");
          }
          *static_cast<float *>(out) = float32_from_written(d);
          return;
        }
      case ti::ROS_TYPE_DOUBLE: *static_cast<double *>(out) = floating(n); return;
      case ti::ROS_TYPE_LONG_DOUBLE: *static_cast<long double *>(out) = floating(n); return;
      case ti::ROS_TYPE_CHAR:
      case ti::ROS_TYPE_OCTET:
      case ti::ROS_TYPE_UINT8:
        *static_cast<unsigned char *>(out) = integer<uint8_t>(n, "uint8"); return;
      case ti::ROS_TYPE_INT8: *static_cast<int8_t *>(out) = integer<int8_t>(n, "int8"); return;
      case ti::ROS_TYPE_UINT16:
        *static_cast<uint16_t *>(out) = integer<uint16_t>(n, "uint16"); return;
      case ti::ROS_TYPE_INT16: *static_cast<int16_t *>(out) = integer<int16_t>(n, "int16"); return;
      case ti::ROS_TYPE_UINT32:
        *static_cast<uint32_t *>(out) = integer<uint32_t>(n, "uint32"); return;
      case ti::ROS_TYPE_INT32: *static_cast<int32_t *>(out) = integer<int32_t>(n, "int32"); return;
      case ti::ROS_TYPE_UINT64:
        *static_cast<uint64_t *>(out) = integer<uint64_t>(n, "uint64"); return;
      case ti::ROS_TYPE_INT64: *static_cast<int64_t *>(out) = integer<int64_t>(n, "int64"); return;
      // A wide character is read as the number of its UTF-16 code unit, 0 to 65535, matching what
      // Encoder writes; one-letter text is refused.
      case ti::ROS_TYPE_WCHAR:
        *static_cast<char16_t *>(out) = static_cast<char16_t>(integer<uint16_t>(n, "wchar"));
        return;
      case ti::ROS_TYPE_BOOLEAN: {
          auto b = A::boolean(n);
          if (!b) {
            fail(path_, "expected a boolean, got " + A::kind(n));
          }
          *static_cast<bool *>(out) = *b;
          return;
        }
      case ti::ROS_TYPE_STRING: {
          std::string s = text(n);
          // A bound of 0 means none. Length is counted in UTF-8 bytes, so U+00E9 uses two.
          if (m.string_upper_bound_ > 0 && s.size() > m.string_upper_bound_) {
            fail(
              path_, "string of " + std::to_string(s.size()) + " bytes exceeds its bound of " +
              std::to_string(m.string_upper_bound_));
          }
          *static_cast<std::string *>(out) = std::move(s);
          return;
        }
      case ti::ROS_TYPE_WSTRING: {
          std::u16string s = utf8_to_utf16(text(n));
          // Measured after conversion, so a character above U+FFFF counts as two units.
          if (m.string_upper_bound_ > 0 && s.size() > m.string_upper_bound_) {
            fail(
              path_, "wstring of " + std::to_string(s.size()) +
              " UTF-16 units exceeds its bound of " + std::to_string(m.string_upper_bound_));
          }
          *static_cast<std::u16string *>(out) = std::move(s);
          return;
        }
      default:
        fail(path_, "unsupported field type id " + std::to_string(m.type_id_));
    }
  }

  std::string text(const Node & n)
  {
    auto s = A::string(n);
    if (!s) {
      fail(path_, "expected a string, got " + A::kind(n));
    }
    if (!valid_utf8(*s)) {
      fail(path_, "string is not valid UTF-8");
    }
    return std::move(*s);
  }

  // Takes null as NaN, then any number, then a word for a non-finite value. Integers beyond 2^53
  // may be rounded: 9007199254740993 becomes 9007199254740992.
  double floating(const Node & n)
  {
    if (A::is_null(n)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (auto num = A::number(n)) {
      switch (num->kind) {
        case Number::kSigned: return static_cast<double>(num->i);
        case Number::kUnsigned: return static_cast<double>(num->u);
        case Number::kFloat:
          // A non-finite double only arrives from a json value built in
          // code; text spells those as words.
          if (num->overflow) {
            fail(path_, "number out of range for float64");
          }
          return num->f;
      }
    }
    if (auto word = A::float_word(n)) {
      if (auto nf = nonfinite_from_text(*word)) {
        return *nf;
      }
    }
    fail(path_, "expected a number, got " + A::kind(n));
  }

  // Turns a number node into T or reports why it does not fit. Each kind has its own range test,
  // since mixing signed and unsigned in one comparison would turn negative values into large ones.
  // Floats without a fraction are accepted: 3.0 gives 3, while 3.5 is refused.
  template<typename T>
  T integer(const Node & n, const char * type)
  {
    auto num = A::number(n);
    if (!num) {
      fail(path_, "expected an integer, got " + A::kind(n));
    }
    using L = std::numeric_limits<T>;
    auto out_of_range = [&](const std::string & got) {
        fail(path_, std::string("out of range for ") + type + " (" + got + ")");
      };
    switch (num->kind) {
      case Number::kSigned:
        // The maximum is compared as unsigned because that of uint64_t does not fit in int64_t;
        // the i > 0 test keeps negative values out of that cast.
        if (num->i < static_cast<int64_t>(L::min()) ||
          (num->i > 0 && static_cast<uint64_t>(num->i) > static_cast<uint64_t>(L::max())))
        {
          out_of_range(std::to_string(num->i));
        }
        return static_cast<T>(num->i);
      case Number::kUnsigned:
        if (num->u > static_cast<uint64_t>(L::max())) {
          out_of_range(std::to_string(num->u));
        }
        return static_cast<T>(num->u);
      case Number::kFloat: {
          const double f = num->f;
          if (std::isfinite(f) && std::trunc(f) != f) {
            fail(path_, "expected an integer, got " + double_text(f));
          }
          // Both bounds are powers of two and exact as doubles.
          const double lo = L::is_signed ? -std::ldexp(1.0, L::digits) : 0.0;
          // One past the largest value, hence excluded: int8 has 7 digits, so -128 <= f < 128.
          // Comparing with L::max() would fail for int64, because 2^63 - 1 rounds up to 2^63 as a
          // double.
          const double hi = std::ldexp(1.0, L::digits);
          // Must precede the cast below, which is undefined for NaN, infinity and values outside
          // T.
          if (!std::isfinite(f) || f < lo || f >= hi) {
            out_of_range(double_text(f));
          }
          return static_cast<T>(f);
        }
    }
    fail(path_, "expected an integer");
  }

  Path path_;
};

// ---------------------------------------------------------------------------
// YAML emission from the ordered tree

bool is_scalar(const ojson & j) {return !j.is_object() && !j.is_array();}

// Writes the tree recursively. Numbers and booleans are passed as finished text, so their spelling
// is settled here and not by the emitter's number formatting.
void emit(YAML::Emitter & out, const ojson & j)
{
  switch (j.type()) {
    case ojson::value_t::object:
      // A block mapping without entries would have nothing to show, so an empty message is written
      // in flow style as {}.
      if (j.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (auto it = j.begin(); it != j.end(); ++it) {
        out << YAML::Key << it.key() << YAML::Value;
        emit(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case ojson::value_t::array: {
        // An array of plain values is written in flow style, as [1, 2, 3]; a single nested object
        // or array switches it to block style. An empty array counts as flat and gives [].
        bool flat = true;
        for (const auto & e : j) {
          flat = flat && is_scalar(e);
        }
        if (flat) {
          out << YAML::Flow;
        }
        out << YAML::BeginSeq;
        for (const auto & e : j) {
          emit(out, e);
        }
        out << YAML::EndSeq;
        return;
      }
    case ojson::value_t::string:
      // Always quoted, so that "true", "12" or "" stay strings for any reader.
      out << YAML::DoubleQuoted << j.get_ref<const std::string &>();
      return;
    case ojson::value_t::boolean:
      out << (j.get<bool>() ? "true" : "false");
      return;
    case ojson::value_t::number_integer:
      out << std::to_string(j.get<int64_t>());
      return;
    case ojson::value_t::number_unsigned:
      out << std::to_string(j.get<uint64_t>());
      return;
    case ojson::value_t::number_float: {
        const double d = j.get<double>();
        if (std::isnan(d)) {
          out << ".nan";
        } else if (std::isinf(d)) {
          out << (d > 0 ? ".inf" : "-.inf");
        } else {
          std::string s = double_text(d);
          // Whole numbers get a fraction, so 2.0 is written "2.0" and not "2", which other readers
          // would take for an integer. Text with an exponent, such as 1e+20, stays as it is.
          if (s.find_first_of(".eE") == std::string::npos) {
            s += ".0";
          }
          out << s;
        }
        return;
      }
    default:
      out << YAML::Null;
      return;
  }
}

// ---------------------------------------------------------------------------
// Entry points

nlohmann::json parse_json(const std::string & text)
{
  // A syntax error becomes a ConversionError with an empty path, as no field has been reached yet.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error & e) {
    throw ConversionError("", std::string("malformed JSON: ") + e.what());
  }
}

YAML::Node parse_yaml(const std::string & text)
{
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception & e) {
    throw ConversionError("", std::string("malformed YAML: ") + e.what());
  }
}

// A scratch instance of a type-erased message, destroyed with its own
// fini function.
class Scratch
{
public:
  explicit Scratch(const ti::MessageMembers * mm)
  : mm_(mm),
    memory_(::operator new(mm->size_of_, std::align_val_t{alignof(std::max_align_t)}))
  {
    // The destructor does not run when a constructor throws, so the memory has to be released
    // here.
    try {
      mm_->init_function(memory_, rosidl_runtime_cpp::MessageInitialization::ALL);
    } catch (...) {
      ::operator delete(memory_, std::align_val_t{alignof(std::max_align_t)});
      throw;
    }
  }
  ~Scratch()
  {
    // The message must be finalised while its memory still exists, and the delete must name the
    // same alignment as the new.
    mm_->fini_function(memory_);
    ::operator delete(memory_, std::align_val_t{alignof(std::max_align_t)});
  }
  Scratch(const Scratch &) = delete;
  Scratch & operator=(const Scratch &) = delete;
  void * get() {return memory_;}

private:
  const ti::MessageMembers * mm_;
  void * memory_;
};

// Type-erased targets cannot be swapped into place, so the document is first
// decoded into a scratch instance: only when that succeeds is the target reset
// and filled, which leaves it untouched on error.
template<typename A>
void decode_checked(const ti::MessageMembers * mm, const typename A::Node & root, void * msg)
{
  {
    // The inner block destroys the scratch message before the target is touched, so its memory is
    // free again for the second pass.
    Scratch scratch(mm);
    Decoder<A>().message(mm, root, scratch.get());
  }
  // Finalising and initialising again leaves defaults only; without this, fields absent from the
  // document would keep their old values.
  mm->fini_function(msg);
  mm->init_function(msg, rosidl_runtime_cpp::MessageInitialization::ALL);
  Decoder<A>().message(mm, root, msg);
}

// Entry points that take a caller's message call this after resolving the type support and before
// parsing, so a null message is reported ahead of malformed text.
void require_target(const void * msg)
{
  if (msg == nullptr) {
    throw ConversionError("", "no message given");
  }
}

}  // namespace

std::string to_json(
  const rosidl_message_type_support_t * type_support, const void * msg, int indent)
{
  const ti::MessageMembers * mm = members_of(type_support);
  require_target(msg);
  ojson tree = Encoder(NonFinite::kString).message(mm, msg);
  // dump takes -1 for a single line, so all negative values are mapped to it. An indent of 0 still
  // breaks lines, without leading spaces.
  return tree.dump(indent < 0 ? -1 : indent);
}

void from_json(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  require_target(msg);
  const nlohmann::json doc = parse_json(text);
  decode_checked<JsonAdapter>(mm, &doc, msg);
}

std::string to_yaml(const rosidl_message_type_support_t * type_support, const void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  require_target(msg);
  // kNumber keeps NaN and infinity as floats, so that emit can write .nan and .inf; kString would
  // turn them into quoted words.
  ojson tree = Encoder(NonFinite::kNumber).message(mm, msg);
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, tree);
  // The emitter records errors instead of throwing them, so its state is checked before the text
  // is used.
  if (!out.good()) {
    throw ConversionError("", std::string("YAML emitter failed: ") + out.GetLastError());
  }
  return std::string(out.c_str()) + "\n";
}

void from_yaml(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  require_target(msg);
  const YAML::Node doc = parse_yaml(text);
  decode_checked<YamlAdapter>(mm, doc, msg);
}

nlohmann::json to_json_value(const rosidl_message_type_support_t * type_support, const void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  require_target(msg);
  // The conversion from the ordered tree loses the declaration order, because nlohmann::json sorts
  // its keys.
  return nlohmann::json(Encoder(NonFinite::kString).message(mm, msg));
}

void from_json_value(
  const rosidl_message_type_support_t * type_support, const nlohmann::json & value, void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  require_target(msg);
  // A value built in code can hold a real infinity, which JSON text cannot; float fields accept it
  // and integer fields report it as out of range.
  decode_checked<JsonAdapter>(mm, &value, msg);
}

namespace detail
{

// Decodes once, straight into msg, which must already be constructed because its strings and
// sequences are assigned to. After an exception msg may be partly filled; the typed wrappers pass
// a local object, which is then discarded.
void decode_json_into_fresh(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  const nlohmann::json doc = parse_json(text);
  Decoder<JsonAdapter>().message(mm, &doc, msg);
}

void decode_yaml_into_fresh(
  const rosidl_message_type_support_t * type_support, const std::string & text, void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  const YAML::Node doc = parse_yaml(text);
  Decoder<YamlAdapter>().message(mm, doc, msg);
}

void decode_json_value_into_fresh(
  const rosidl_message_type_support_t * type_support, const nlohmann::json & value, void * msg)
{
  const ti::MessageMembers * mm = members_of(type_support);
  Decoder<JsonAdapter>().message(mm, &value, msg);
}

}  // namespace detail

}  // namespace rosidl_json

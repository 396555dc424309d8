/*
 * Converts the File record and its nested records to and from JSON snapshot text. Each record type
 * has a static table from fieldsOf, built with field or countField. For each JSON key, the table
 * holds four function pointers: emptiness, encoding, decoding and clearing. Encoding walks a table
 * in order, skips empty fields and builds the JSON text by hand through the overloaded
 * encodeValue. Decoding parses with nlohmann ordered_json and then, through the overloaded
 * decodeValue, matches each object key to a table entry, first exactly and then ignoring ASCII
 * case, and skips keys it does not know. EncodeFile and DecodeFile are the only functions with
 * external linkage.
 */
#include "client/context/file.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/common/hex.h"
#include "client/common/quote.h"
#include "client/common/text.h"

namespace kivo::context {

namespace {

using Json = nlohmann::ordered_json;
using StrMap = std::map<std::string, std::string>;

// ---- How one field of a record travels ------------------------------------

template <class S>
struct FieldCodec {
  // The JSON key written on output and matched on input, exactly first and then with ASCII case
  // ignored.
  std::string_view key;
  // True when the field is left out of the output; the isEmpty overloads below decide this for
  // each member type.
  bool (*isEmpty)(const S&);
  // Appends only the field's value, without its key, to out; an error stops the whole record from
  // being encoded.
  Error (*encode)(const S&, std::string& out);
  // Never called with null: null leaves a field as it is (see decodeRecord).
  Error (*decode)(S&, const Json& v);
  // Runs instead of decode when the key's value is null.
  void (*clear)(S&);
};

// Only declared here; each record type below supplies an explicit specialization, and the order of
// its entries is the order in which keys are written.
template <class S>
const std::vector<FieldCodec<S>>& fieldsOf();

// Splits a pointer-to-member template argument into its struct and member types, so that field and
// countField can deduce both from &S::member alone.
template <auto M>
struct MemberOf;
template <class S, class T, T S::*M>
struct MemberOf<M> {
  using Struct = S;
  using Type = T;
};

// ---- Emptiness: what omission leaves out ------------------------------------

bool isEmpty(const std::string& v) { return v.empty(); }
// false is left out just like an absent value, so a snapshot does not tell false apart from
// missing.
bool isEmpty(bool v) { return !v; }
bool isEmpty(int64_t v) { return v == 0; }
// Both 0.0 and -0.0 compare equal to zero and are left out.
bool isEmpty(double v) { return v == 0; }
bool isEmpty(const StrMap& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  // An optional that holds a value is written even when that value is itself empty; a nested
  // record with every field empty then comes out as {}.
  return !v.has_value();
}

// ---- Encoding ---------------------------------------------------------------

// JSON string with the HTML-sensitive characters and the two line
// separators escaped, so a snapshot can be embedded in a page or a script
// as it is. Invalid UTF-8 becomes U+FFFD.
void encodeString(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are escaped one at a time; any other lead byte starts a UTF-8 sequence that is
    // decoded below.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Utf8Rune r = DecodeUtf8(s, i);
    // A negative rune marks an invalid sequence. Every branch then advances i by r.size.
    if (r.rune < 0) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028) {
      out += "\\u2028";
    } else if (r.rune == 0x2029) {
      out += "\\u2029";
    } else {
      // A valid multibyte sequence is copied as its original bytes, not escaped.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// Forward declarations, so that the vector, optional and record templates can call one another for
// nested records and lists of records.
Error encodeValue(const std::string& v, std::string& out);
Error encodeValue(bool v, std::string& out);
Error encodeValue(int64_t v, std::string& out);
Error encodeValue(double v, std::string& out);
Error encodeValue(const StrMap& v, std::string& out);
template <class T>
Error encodeValue(const std::vector<T>& v, std::string& out);
template <class T>
Error encodeValue(const std::optional<T>& v, std::string& out);
template <class S>
Error encodeValue(const S& record, std::string& out);

Error encodeValue(const std::string& v, std::string& out) {
  encodeString(v, out);
  return Error();
}

Error encodeValue(bool v, std::string& out) {
  out += v ? "true" : "false";
  return Error();
}

// Integers are written as bare JSON numbers; the counts carried as strings go through countField
// instead.
Error encodeValue(int64_t v, std::string& out) {
  out += std::to_string(v);
  return Error();
}

// Shortest text that reads back to the same double; plain digits for the
// usual magnitudes, an exponent without leading zeros for tiny and huge
// ones ("1e-7", "1e+21").
Error encodeValue(double v, std::string& out) {
  if (!std::isfinite(v)) return Error("json: unsupported value: " + std::to_string(v));
  double a = std::fabs(v);
  // Scientific form is used only below 1e-6 or from 1e21 upward. to_chars without a precision
  // gives the shortest text that reads back to the same double; for example, 0.1 stays "0.1".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc()) return Error("json: cannot format number");
  std::string text(buf, res.ptr);
  size_t n = text.size();
  // to_chars writes at least two exponent digits, as in "1e-07", and removing the zero gives
  // "1e-7". Only negative exponents have that zero here, since the positive ones are at least 21.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return Error();
}

Error encodeValue(const StrMap& v, std::string& out) {
  // std::map orders keys by bytes, as the form asks.
  out += '{';
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ',';
    first = false;
    encodeString(k, out);
    out += ':';
    encodeString(val, out);
  }
  out += '}';
  return Error();
}

// Elements are separated by commas. If an element fails, out is left half written, and EncodeFile
// then discards it.
template <class T>
Error encodeValue(const std::vector<T>& v, std::string& out) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    if (Error err = encodeValue(v[i], out)) return err;
  }
  out += ']';
  return Error();
}

template <class T>
Error encodeValue(const std::optional<T>& v, std::string& out) {
  if (!v) {
    out += "null";
    return Error();
  }
  return encodeValue(*v, out);
}

template <class S>
Error encodeValue(const S& record, std::string& out) {
  // Only non-empty fields are written, in table order, each as key:value; a record with no
  // non-empty field gives {}.
  out += '{';
  bool first = true;
  for (const auto& f : fieldsOf<S>()) {
    if (f.isEmpty(record)) continue;
    if (!first) out += ',';
    first = false;
    encodeString(f.key, out);
    out += ':';
    if (Error err = f.encode(record, out)) return err;
  }
  out += '}';
  return Error();
}

// ---- Decoding ---------------------------------------------------------------

Error typeError(const Json& v, std::string_view want) {
  // Builds messages such as "cannot unmarshal number into string" from nlohmann's type_name and
  // the wanted type.
  return Error(std::string("cannot unmarshal ") + v.type_name() + " into " + std::string(want));
}

Error decodeValue(const Json& v, std::string& out);
Error decodeValue(const Json& v, bool& out);
Error decodeValue(const Json& v, int64_t& out);
Error decodeValue(const Json& v, double& out);
Error decodeValue(const Json& v, StrMap& out);
template <class T>
Error decodeValue(const Json& v, std::vector<T>& out);
template <class T>
Error decodeValue(const Json& v, std::optional<T>& out);
template <class S>
Error decodeValue(const Json& v, S& record);

Error decodeValue(const Json& v, std::string& out) {
  // Null leaves out as it was. decodeRecord never passes null here, but list elements and map
  // values can be null, so a null list element decodes to an empty string.
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(v, "string");
  out = v.get_ref<const std::string&>();
  return Error();
}

Error decodeValue(const Json& v, bool& out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return typeError(v, "bool");
  out = v.get<bool>();
  return Error();
}

Error decodeValue(const Json& v, int64_t& out) {
  if (v.is_null()) return Error();
  // Unsigned numbers are checked first because is_number_integer is true for them as well;
  // 9223372036854775808 is one past INT64_MAX and is refused as an overflow.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(v, "int64 (overflow)");
    out = static_cast<int64_t>(u);
    return Error();
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Error();
  }
  return typeError(v, "int64");
}

Error decodeValue(const Json& v, double& out) {
  if (v.is_null()) return Error();
  // Any JSON number is accepted, integer or float, and get<double> converts it; a value that is
  // not finite is refused.
  if (!v.is_number()) return typeError(v, "float64");
  double d = v.get<double>();
  if (!std::isfinite(d)) return typeError(v, "float64 (out of range)");
  out = d;
  return Error();
}

Error decodeValue(const Json& v, StrMap& out) {
  // Null empties the map. An object is merged instead: keys already in out that the JSON lacks
  // survive, and a null value stores an empty string.
  if (v.is_null()) {
    out.clear();
    return Error();
  }
  if (!v.is_object()) return typeError(v, "map of strings");
  for (const auto& [k, val] : v.items()) {
    std::string s;
    if (Error err = decodeValue(val, s)) return err;
    out[k] = std::move(s);
  }
  return Error();
}

template <class T>
Error decodeValue(const Json& v, std::vector<T>& out) {
  // Unlike a map, a list is cleared first and so replaced. When an element fails, the elements
  // decoded before it stay in the list.
  out.clear();
  if (v.is_null()) return Error();
  if (!v.is_array()) return typeError(v, "list");
  for (const auto& elem : v) {
    // Each element starts from T{}, so no element takes over values from an earlier list.
    T item{};
    if (Error err = decodeValue(elem, item)) return err;
    out.push_back(std::move(item));
  }
  return Error();
}

template <class T>
Error decodeValue(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  // A value already present is decoded into in place, so a nested record merges with the fields it
  // held before.
  if (!out) out.emplace();
  return decodeValue(v, *out);
}

template <class S>
Error decodeValue(const Json& v, S& record) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return typeError(v, "object");
  const auto& fields = fieldsOf<S>();
  // ordered_json keeps keys in document order. When both a case-folded spelling and the exact
  // spelling of a key appear, the one written later wins, since both decode into the same member.
  for (const auto& [key, val] : v.items()) {
    const FieldCodec<S>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // The case-insensitive search runs only when no exact key matched; "ID", for example, reaches
    // the "id" entry this way.
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFoldAscii(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys are skipped without error, so extra fields in a snapshot are accepted.
    if (!match) continue;
    // For strings and arithmetic members clear does nothing, so null leaves them unchanged.
    if (val.is_null()) {
      match->clear(record);
      continue;
    }
    if (Error err = match->decode(record, val)) {
      // Nested failures gain one prefix per level, e.g. field "capabilities": field "canEdit":
      // cannot unmarshal string into bool.
      return Error("field " + Quote(match->key) + ": " + err.Message());
    }
  }
  return Error();
}

// ---- Field tables -----------------------------------------------------------

template <auto M>
FieldCodec<typename MemberOf<M>::Struct> field(std::string_view key) {
  using S = typename MemberOf<M>::Struct;
  using T = typename MemberOf<M>::Type;
  // Each lambda captures nothing, so it converts to the plain function pointer that FieldCodec
  // holds; the member pointer M travels as a template argument instead.
  return {
      key,
      [](const S& s) { return isEmpty(s.*M); },
      [](const S& s, std::string& out) { return encodeValue(s.*M, out); },
      [](S& s, const Json& v) { return decodeValue(v, s.*M); },
      // Null resets what can be absent (records, lists, maps) and leaves
      // plain values as they are.
      [](S& s) {
        if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
          (void)s;
        } else {
          // T{} of an optional is empty, so a field cleared by null is also left out when encoded
          // again.
          s.*M = T{};
        }
      },
  };
}

// A 64-bit count carried as a JSON string of decimal digits, as the API
// does for values beyond the exact range of a double.
template <auto M>
FieldCodec<typename MemberOf<M>::Struct> countField(std::string_view key) {
  using S = typename MemberOf<M>::Struct;
  // Only int64_t members may use the string form.
  static_assert(std::is_same_v<typename MemberOf<M>::Type, int64_t>);
  // The clear function does nothing, so null leaves the count unchanged, as for other plain
  // numbers.
  return {
      key,
      [](const S& s) { return s.*M == 0; },
      [](const S& s, std::string& out) {
        // Example: 12345 is written as "12345" in quotes, while 0 is left out by the isEmpty
        // lambda above.
        out += '"';
        out += std::to_string(s.*M);
        out += '"';
        return Error();
      },
      [](S& s, const Json& v) {
        // A bare JSON number is refused here; only the quoted form decodes.
        if (!v.is_string()) return typeError(v, "int64 written as a string");
        const auto& text = v.get_ref<const std::string&>();
        int64_t n = 0;
        const char* end = text.data() + text.size();
        auto res = std::from_chars(text.data(), end, n);
        // from_chars takes an optional minus and decimal digits only. "+5", " 5" and "5 " fail,
        // the last through the ptr check; "" fails, and so does a value past the int64 range,
        // which sets an error code.
        if (text.empty() || res.ec != std::errc() || res.ptr != end) {
          return Error("cannot unmarshal " + Quote(text) + " into int64");
        }
        s.*M = n;
        return Error();
      },
      [](S&) {},
  };
}

template <>
const std::vector<FieldCodec<User>>& fieldsOf<User>() {
  // A function-local static is built once, on the first call, so the returned reference stays
  // valid for every later call.
  static const std::vector<FieldCodec<User>> f = {
      field<&User::DisplayName>("displayName"), field<&User::EmailAddress>("emailAddress"),
      field<&User::Kind>("kind"),               field<&User::Me>("me"),
      field<&User::PermissionId>("permissionId"), field<&User::PhotoLink>("photoLink"),
  };
  // User's keys are listed alphabetically, which fixes the key order in its snapshots.
  return f;
}

template <>
const std::vector<FieldCodec<FileCapabilities>>& fieldsOf<FileCapabilities>() {
  using C = FileCapabilities;
  static const std::vector<FieldCodec<C>> f = {
      field<&C::CanAddChildren>("canAddChildren"),
      field<&C::CanAddFolderFromAnotherDrive>("canAddFolderFromAnotherDrive"),
      field<&C::CanAddMyDriveParent>("canAddMyDriveParent"),
      field<&C::CanChangeCopyRequiresWriterPermission>("canChangeCopyRequiresWriterPermission"),
      field<&C::CanChangeViewersCanCopyContent>("canChangeViewersCanCopyContent"),
      field<&C::CanComment>("canComment"),
      field<&C::CanCopy>("canCopy"),
      field<&C::CanDelete>("canDelete"),
      field<&C::CanDeleteChildren>("canDeleteChildren"),
      field<&C::CanDownload>("canDownload"),
      field<&C::CanEdit>("canEdit"),
      field<&C::CanListChildren>("canListChildren"),
      field<&C::CanModifyContent>("canModifyContent"),
      field<&C::CanModifyContentRestriction>("canModifyContentRestriction"),
      field<&C::CanMoveChildrenOutOfDrive>("canMoveChildrenOutOfDrive"),
      field<&C::CanMoveChildrenOutOfTeamDrive>("canMoveChildrenOutOfTeamDrive"),
      field<&C::CanMoveChildrenWithinDrive>("canMoveChildrenWithinDrive"),
      field<&C::CanMoveChildrenWithinTeamDrive>("canMoveChildrenWithinTeamDrive"),
      field<&C::CanMoveItemIntoTeamDrive>("canMoveItemIntoTeamDrive"),
      field<&C::CanMoveItemOutOfDrive>("canMoveItemOutOfDrive"),
      field<&C::CanMoveItemOutOfTeamDrive>("canMoveItemOutOfTeamDrive"),
      field<&C::CanMoveItemWithinDrive>("canMoveItemWithinDrive"),
      field<&C::CanMoveItemWithinTeamDrive>("canMoveItemWithinTeamDrive"),
      field<&C::CanMoveTeamDriveItem>("canMoveTeamDriveItem"),
      field<&C::CanReadDrive>("canReadDrive"),
      field<&C::CanReadRevisions>("canReadRevisions"),
      field<&C::CanReadTeamDrive>("canReadTeamDrive"),
      field<&C::CanRemoveChildren>("canRemoveChildren"),
      field<&C::CanRemoveMyDriveParent>("canRemoveMyDriveParent"),
      field<&C::CanRename>("canRename"),
      field<&C::CanShare>("canShare"),
      field<&C::CanTrash>("canTrash"),
      field<&C::CanTrashChildren>("canTrashChildren"),
      field<&C::CanUntrash>("canUntrash"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<FileContentHintsThumbnail>>& fieldsOf<FileContentHintsThumbnail>() {
  using T = FileContentHintsThumbnail;
  // Two plain string-keyed fields, each handled by field according to its member type.
  static const std::vector<FieldCodec<T>> f = {field<&T::Image>("image"), field<&T::MimeType>("mimeType")};
  return f;
}

template <>
const std::vector<FieldCodec<FileContentHints>>& fieldsOf<FileContentHints>() {
  using H = FileContentHints;
  static const std::vector<FieldCodec<H>> f = {field<&H::IndexableText>("indexableText"),
                                               field<&H::Thumbnail>("thumbnail")};
  return f;
}

template <>
const std::vector<FieldCodec<ContentRestriction>>& fieldsOf<ContentRestriction>() {
  using R = ContentRestriction;
  static const std::vector<FieldCodec<R>> f = {
      field<&R::ReadOnly>("readOnly"),
      field<&R::Reason>("reason"),
      field<&R::RestrictingUser>("restrictingUser"),
      field<&R::RestrictionTime>("restrictionTime"),
      field<&R::Type>("type"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<FileImageMediaMetadataLocation>>& fieldsOf<FileImageMediaMetadataLocation>() {
  using L = FileImageMediaMetadataLocation;
  static const std::vector<FieldCodec<L>> f = {
      field<&L::Altitude>("altitude"),
      field<&L::Latitude>("latitude"),
      field<&L::Longitude>("longitude"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<FileImageMediaMetadata>>& fieldsOf<FileImageMediaMetadata>() {
  using I = FileImageMediaMetadata;
  static const std::vector<FieldCodec<I>> f = {
      field<&I::Aperture>("aperture"),
      field<&I::CameraMake>("cameraMake"),
      field<&I::CameraModel>("cameraModel"),
      field<&I::ColorSpace>("colorSpace"),
      field<&I::ExposureBias>("exposureBias"),
      field<&I::ExposureMode>("exposureMode"),
      field<&I::ExposureTime>("exposureTime"),
      field<&I::FlashUsed>("flashUsed"),
      field<&I::FocalLength>("focalLength"),
      field<&I::Height>("height"),
      field<&I::IsoSpeed>("isoSpeed"),
      field<&I::Lens>("lens"),
      field<&I::Location>("location"),
      field<&I::MaxApertureValue>("maxApertureValue"),
      field<&I::MeteringMode>("meteringMode"),
      field<&I::Rotation>("rotation"),
      field<&I::Sensor>("sensor"),
      field<&I::SubjectDistance>("subjectDistance"),
      field<&I::Time>("time"),
      field<&I::WhiteBalance>("whiteBalance"),
      field<&I::Width>("width"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<PermissionPermissionDetails>>& fieldsOf<PermissionPermissionDetails>() {
  using D = PermissionPermissionDetails;
  static const std::vector<FieldCodec<D>> f = {
      field<&D::Inherited>("inherited"),
      field<&D::InheritedFrom>("inheritedFrom"),
      field<&D::PermissionType>("permissionType"),
      field<&D::Role>("role"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<PermissionTeamDrivePermissionDetails>>&
fieldsOf<PermissionTeamDrivePermissionDetails>() {
  using D = PermissionTeamDrivePermissionDetails;
  static const std::vector<FieldCodec<D>> f = {
      field<&D::Inherited>("inherited"),
      field<&D::InheritedFrom>("inheritedFrom"),
      field<&D::Role>("role"),
      field<&D::TeamDrivePermissionType>("teamDrivePermissionType"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<Permission>>& fieldsOf<Permission>() {
  using P = Permission;
  static const std::vector<FieldCodec<P>> f = {
      field<&P::AllowFileDiscovery>("allowFileDiscovery"),
      field<&P::Deleted>("deleted"),
      field<&P::DisplayName>("displayName"),
      field<&P::Domain>("domain"),
      field<&P::EmailAddress>("emailAddress"),
      field<&P::ExpirationTime>("expirationTime"),
      field<&P::Id>("id"),
      field<&P::Kind>("kind"),
      field<&P::PermissionDetails>("permissionDetails"),
      field<&P::PhotoLink>("photoLink"),
      field<&P::Role>("role"),
      field<&P::TeamDrivePermissionDetails>("teamDrivePermissionDetails"),
      field<&P::Type>("type"),
      field<&P::View>("view"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<FileShortcutDetails>>& fieldsOf<FileShortcutDetails>() {
  using D = FileShortcutDetails;
  static const std::vector<FieldCodec<D>> f = {field<&D::TargetId>("targetId"),
                                               field<&D::TargetMimeType>("targetMimeType")};
  return f;
}

template <>
const std::vector<FieldCodec<FileVideoMediaMetadata>>& fieldsOf<FileVideoMediaMetadata>() {
  using V = FileVideoMediaMetadata;
  // durationMillis travels as a decimal string; height and width go through field according to
  // their member types.
  static const std::vector<FieldCodec<V>> f = {
      countField<&V::DurationMillis>("durationMillis"),
      field<&V::Height>("height"),
      field<&V::Width>("width"),
  };
  return f;
}

template <>
const std::vector<FieldCodec<File>>& fieldsOf<File>() {
  // Four keys use the quoted decimal form: quotaBytesUsed, size, thumbnailVersion and version.
  // Every other key goes through field, whose codec follows the member's type, nested records
  // included.
  static const std::vector<FieldCodec<File>> f = {
      field<&File::AppProperties>("appProperties"),
      field<&File::Capabilities>("capabilities"),
      field<&File::ContentHints>("contentHints"),
      field<&File::ContentRestrictions>("contentRestrictions"),
      field<&File::CopyRequiresWriterPermission>("copyRequiresWriterPermission"),
      field<&File::CreatedTime>("createdTime"),
      field<&File::Description>("description"),
      field<&File::DriveId>("driveId"),
      field<&File::ExplicitlyTrashed>("explicitlyTrashed"),
      field<&File::ExportLinks>("exportLinks"),
      field<&File::FileExtension>("fileExtension"),
      field<&File::FolderColorRgb>("folderColorRgb"),
      field<&File::FullFileExtension>("fullFileExtension"),
      field<&File::HasAugmentedPermissions>("hasAugmentedPermissions"),
      field<&File::HasThumbnail>("hasThumbnail"),
      field<&File::HeadRevisionId>("headRevisionId"),
      field<&File::IconLink>("iconLink"),
      field<&File::Id>("id"),
      field<&File::ImageMediaMetadata>("imageMediaMetadata"),
      field<&File::IsAppAuthorized>("isAppAuthorized"),
      field<&File::Kind>("kind"),
      field<&File::LastModifyingUser>("lastModifyingUser"),
      field<&File::Md5Checksum>("md5Checksum"),
      field<&File::MimeType>("mimeType"),
      field<&File::ModifiedByMe>("modifiedByMe"),
      field<&File::ModifiedByMeTime>("modifiedByMeTime"),
      field<&File::ModifiedTime>("modifiedTime"),
      field<&File::Name>("name"),
      field<&File::OriginalFilename>("originalFilename"),
      field<&File::OwnedByMe>("ownedByMe"),
      field<&File::Owners>("owners"),
      field<&File::Parents>("parents"),
      field<&File::PermissionIds>("permissionIds"),
      field<&File::Permissions>("permissions"),
      field<&File::Properties>("properties"),
      countField<&File::QuotaBytesUsed>("quotaBytesUsed"),
      field<&File::Shared>("shared"),
      field<&File::SharedWithMeTime>("sharedWithMeTime"),
      field<&File::SharingUser>("sharingUser"),
      field<&File::ShortcutDetails>("shortcutDetails"),
      countField<&File::Size>("size"),
      field<&File::Spaces>("spaces"),
      field<&File::Starred>("starred"),
      field<&File::TeamDriveId>("teamDriveId"),
      field<&File::ThumbnailLink>("thumbnailLink"),
      countField<&File::ThumbnailVersion>("thumbnailVersion"),
      field<&File::Trashed>("trashed"),
      field<&File::TrashedTime>("trashedTime"),
      field<&File::TrashingUser>("trashingUser"),
      countField<&File::Version>("version"),
      field<&File::VideoMediaMetadata>("videoMediaMetadata"),
      field<&File::ViewedByMe>("viewedByMe"),
      field<&File::ViewedByMeTime>("viewedByMeTime"),
      field<&File::ViewersCanCopyContent>("viewersCanCopyContent"),
      field<&File::WebContentLink>("webContentLink"),
      field<&File::WebViewLink>("webViewLink"),
      field<&File::WritersCanShare>("writersCanShare"),
  };
  return f;
}

}  // namespace

Result<std::string> EncodeFile(const File& file) {
  Result<std::string> out;
  out.err = encodeValue(file, out.value);
  // On failure the partial text is cleared, so a caller never gets half a record.
  if (out.err) {
    out.value.clear();
    return out;
  }
  // A trailing newline ends the text of a successful encoding.
  out.value += '\n';
  return out;
}

Result<File> DecodeFile(std::string_view text) {
  // Every failure carries the "json: " prefix. Parse errors come from the exception handler and
  // type errors from decodeValue, and after a type error the record can be partly filled.
  Result<File> out;
  try {
    // Reading from a stream stops after the first complete value.
    std::istringstream in{std::string(text)};
    // Extraction throws a nlohmann parse_error on malformed input, and that error is caught below.
    Json doc;
    in >> doc;
    if (Error err = decodeValue(doc, out.value)) out.err = Error("json: " + err.Message());
  } catch (const nlohmann::json::exception& e) {
    out.err = Error(std::string("json: ") + e.what());
  }
  return out;
}

}  // namespace kivo::context

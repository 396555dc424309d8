// The Google Drive API v3 File resource and its JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/error.h"

namespace kivo::context {

// Every field may be absent: empty text, false, zero, no record, no list.
// JSON keys are the fields' names with a lower-case first letter ("Id" is
// "id"); the 64-bit counts marked "as string" travel as JSON strings of
// decimal digits, as the API sends them.

struct User {
  std::string DisplayName;
  std::string EmailAddress;
  std::string Kind;
  bool Me = false;
  std::string PermissionId;
  std::string PhotoLink;
  friend bool operator==(const User&, const User&) = default;
};

struct FileCapabilities {
  bool CanAddChildren = false;
  bool CanAddFolderFromAnotherDrive = false;
  bool CanAddMyDriveParent = false;
  bool CanChangeCopyRequiresWriterPermission = false;
  bool CanChangeViewersCanCopyContent = false;
  bool CanComment = false;
  bool CanCopy = false;
  bool CanDelete = false;
  bool CanDeleteChildren = false;
  bool CanDownload = false;
  bool CanEdit = false;
  bool CanListChildren = false;
  bool CanModifyContent = false;
  bool CanModifyContentRestriction = false;
  bool CanMoveChildrenOutOfDrive = false;
  bool CanMoveChildrenOutOfTeamDrive = false;
  bool CanMoveChildrenWithinDrive = false;
  bool CanMoveChildrenWithinTeamDrive = false;
  bool CanMoveItemIntoTeamDrive = false;
  bool CanMoveItemOutOfDrive = false;
  bool CanMoveItemOutOfTeamDrive = false;
  bool CanMoveItemWithinDrive = false;
  bool CanMoveItemWithinTeamDrive = false;
  bool CanMoveTeamDriveItem = false;
  bool CanReadDrive = false;
  bool CanReadRevisions = false;
  bool CanReadTeamDrive = false;
  bool CanRemoveChildren = false;
  bool CanRemoveMyDriveParent = false;
  bool CanRename = false;
  bool CanShare = false;
  bool CanTrash = false;
  bool CanTrashChildren = false;
  bool CanUntrash = false;
  friend bool operator==(const FileCapabilities&, const FileCapabilities&) = default;
};

struct FileContentHintsThumbnail {
  std::string Image;  // URL-safe base64 of the image bytes
  std::string MimeType;
  friend bool operator==(const FileContentHintsThumbnail&, const FileContentHintsThumbnail&) = default;
};

struct FileContentHints {
  std::string IndexableText;
  std::optional<FileContentHintsThumbnail> Thumbnail;
  friend bool operator==(const FileContentHints&, const FileContentHints&) = default;
};

struct ContentRestriction {
  bool ReadOnly = false;
  std::string Reason;
  std::optional<User> RestrictingUser;
  std::string RestrictionTime;
  std::string Type;
  friend bool operator==(const ContentRestriction&, const ContentRestriction&) = default;
};

struct FileImageMediaMetadataLocation {
  double Altitude = 0;
  double Latitude = 0;
  double Longitude = 0;
  friend bool operator==(const FileImageMediaMetadataLocation&, const FileImageMediaMetadataLocation&) = default;
};

struct FileImageMediaMetadata {
  double Aperture = 0;
  std::string CameraMake;
  std::string CameraModel;
  std::string ColorSpace;
  double ExposureBias = 0;
  std::string ExposureMode;
  double ExposureTime = 0;
  bool FlashUsed = false;
  double FocalLength = 0;
  int64_t Height = 0;
  int64_t IsoSpeed = 0;
  std::string Lens;
  std::optional<FileImageMediaMetadataLocation> Location;
  double MaxApertureValue = 0;
  std::string MeteringMode;
  int64_t Rotation = 0;
  std::string Sensor;
  int64_t SubjectDistance = 0;
  std::string Time;
  std::string WhiteBalance;
  int64_t Width = 0;
  friend bool operator==(const FileImageMediaMetadata&, const FileImageMediaMetadata&) = default;
};

struct PermissionPermissionDetails {
  bool Inherited = false;
  std::string InheritedFrom;
  std::string PermissionType;
  std::string Role;
  friend bool operator==(const PermissionPermissionDetails&, const PermissionPermissionDetails&) = default;
};

struct PermissionTeamDrivePermissionDetails {
  bool Inherited = false;
  std::string InheritedFrom;
  std::string Role;
  std::string TeamDrivePermissionType;
  friend bool operator==(const PermissionTeamDrivePermissionDetails&, const PermissionTeamDrivePermissionDetails&) = default;
};

struct Permission {
  bool AllowFileDiscovery = false;
  bool Deleted = false;
  std::string DisplayName;
  std::string Domain;
  std::string EmailAddress;
  std::string ExpirationTime;
  std::string Id;
  std::string Kind;
  std::vector<PermissionPermissionDetails> PermissionDetails;
  std::string PhotoLink;
  std::string Role;
  std::vector<PermissionTeamDrivePermissionDetails> TeamDrivePermissionDetails;
  std::string Type;
  std::string View;
  friend bool operator==(const Permission&, const Permission&) = default;
};

struct FileShortcutDetails {
  std::string TargetId;
  std::string TargetMimeType;
  friend bool operator==(const FileShortcutDetails&, const FileShortcutDetails&) = default;
};

struct FileVideoMediaMetadata {
  int64_t DurationMillis = 0;  // as string
  int64_t Height = 0;
  int64_t Width = 0;
  friend bool operator==(const FileVideoMediaMetadata&, const FileVideoMediaMetadata&) = default;
};

struct File {
  std::map<std::string, std::string> AppProperties;
  std::optional<FileCapabilities> Capabilities;
  std::optional<FileContentHints> ContentHints;
  std::vector<ContentRestriction> ContentRestrictions;
  bool CopyRequiresWriterPermission = false;
  std::string CreatedTime;
  std::string Description;
  std::string DriveId;
  bool ExplicitlyTrashed = false;
  std::map<std::string, std::string> ExportLinks;
  std::string FileExtension;
  std::string FolderColorRgb;
  std::string FullFileExtension;
  bool HasAugmentedPermissions = false;
  bool HasThumbnail = false;
  std::string HeadRevisionId;
  std::string IconLink;
  std::string Id;
  std::optional<FileImageMediaMetadata> ImageMediaMetadata;
  bool IsAppAuthorized = false;
  std::string Kind;
  std::optional<User> LastModifyingUser;
  std::string Md5Checksum;
  std::string MimeType;
  bool ModifiedByMe = false;
  std::string ModifiedByMeTime;
  std::string ModifiedTime;
  std::string Name;
  std::string OriginalFilename;
  bool OwnedByMe = false;
  std::vector<User> Owners;
  std::vector<std::string> Parents;
  std::vector<std::string> PermissionIds;
  std::vector<Permission> Permissions;
  std::map<std::string, std::string> Properties;
  int64_t QuotaBytesUsed = 0;  // as string
  bool Shared = false;
  std::string SharedWithMeTime;
  std::optional<User> SharingUser;
  std::optional<FileShortcutDetails> ShortcutDetails;
  int64_t Size = 0;  // as string
  std::vector<std::string> Spaces;
  bool Starred = false;
  std::string TeamDriveId;
  std::string ThumbnailLink;
  int64_t ThumbnailVersion = 0;  // as string
  bool Trashed = false;
  std::string TrashedTime;
  std::optional<User> TrashingUser;
  int64_t Version = 0;  // as string
  std::optional<FileVideoMediaMetadata> VideoMediaMetadata;
  bool ViewedByMe = false;
  std::string ViewedByMeTime;
  bool ViewersCanCopyContent = false;
  std::string WebContentLink;
  std::string WebViewLink;
  bool WritersCanShare = false;

  friend bool operator==(const File&, const File&) = default;
};

// One compact JSON object followed by a line feed: keys in the order of the
// fields above, absent fields left out, map keys in ascending byte order,
// "<", ">", "&", U+2028 and U+2029 escaped so the text is safe to embed.
// Bytes that are not UTF-8 become U+FFFD. Fails on a non-finite number.
Result<std::string> EncodeFile(const File& file);

// Reads the first JSON value of text into a fresh record; what follows it is
// not looked at. Unknown keys are ignored, a key matches its field exactly
// or else without regard to letter case, and null leaves a field absent. A
// value of the wrong JSON type fails the whole decoding.
Result<File> DecodeFile(std::string_view text);

}  // namespace kivo::context

#pragma once

#include <vlt/export.hpp>

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vlt {

/// A parsed repository connection string: a location and named parameters.
///
/// Accepted forms:
///   - a local path, optionally followed by "?name=value&...":
///       /data/model.db?family=acme&wal=true
///   - a file URI: file:///data/model.db?wal=true (the path is percent-decoded)
///   - a PostgreSQL URI: postgresql://user:secret@127.0.0.1:5432/db?family=acme
///     ("postgres://" too)
/// Parameter values are percent-decoded ("+" stays "+": it separates family
/// names in some parameters). A name given twice keeps its first value.
///
/// An immutable value; safe to share between threads.
class VLT_API Uri {
 public:
  /// The kinds of location. The data source only distinguishes a local file
  /// (0) from the rest.
  enum Kind : int { localFile = 0, postgresql = 1 };

  /// Parses `text` (UTF-16). Gives nothing for an invalid string: an empty
  /// location, a malformed percent escape, an unknown URI scheme, a
  /// PostgreSQL URI that is not a valid URI.
  static std::unique_ptr<Uri> parse(const std::u16string& text);
  /// The same for UTF-8 text.
  static std::unique_ptr<Uri> parse(const std::string& text);

  virtual ~Uri();

  /// The kind of location; see Kind.
  virtual int kind() const noexcept;

  /// The text the Uri was parsed from.
  const std::string& fullText() const noexcept { return text_; }
  /// fullText() as UTF-16.
  std::u16string fullTextUtf16() const;
  explicit operator std::u16string() const { return fullTextUtf16(); }

  /// The location in UTF-8: the file path for a local file (percent-decoded
  /// for a file URI); for PostgreSQL the URI without its query.
  const std::string& getLocation() const noexcept { return location_; }

  /// The decoded value of parameter `name` (case-sensitive), if present. A
  /// parameter given without "=" has the empty value.
  boost::optional<std::string> getParam(const std::string& name) const;

  /// Every parameter in the order given, decoded.
  const std::vector<std::pair<std::string, std::string>>& params() const noexcept { return params_; }

  /// The text with the password of a PostgreSQL URI replaced by "***", for
  /// messages and logs.
  std::string redacted() const { return redact(text_); }
  /// The same for any text, parsable or not: when `text` begins with
  /// "postgresql://" or "postgres://" (any case), the password of its user
  /// part and the value of a "password" parameter become "***". Other text
  /// is returned unchanged.
  static std::string redact(const std::string& text);

 protected:
  Uri(std::string text, int kind, std::string location, std::vector<std::pair<std::string, std::string>> params);

 private:
  std::string text_;
  int kind_;
  std::string location_;
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace vlt

#include "shell/mime_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/ascii.hpp"

namespace scamscope::shell {
namespace {

// Extension (without the dot, lower case) and content type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> ExtensionTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ps", "application/postscript"},
    {"rtf", "application/rtf"},
    {"tar", "application/x-tar"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
}};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A byte that marks content as binary rather than text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An opening tag or comment of an HTML document: the pattern, ignoring ASCII case, then a
// space or ">" (the comment needs no terminator).
bool startsWithHtmlTag(std::string_view s) {
  static constexpr std::array<std::string_view, 16> Tags{
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P"};
  if (startsWith(s, "<!--")) return true;
  for (std::string_view tag : Tags) {
    if (s.size() <= tag.size()) continue;
    if (!platform::ascii::iequals(s.substr(0, tag.size()), tag)) continue;
    char next = s[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> contentTypeByExtension(std::string_view fileName) {
  auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ext = fileName.substr(dot + 1);
  for (const auto& [known, type] : ExtensionTypes) {
    if (platform::ascii::iequals(ext, known)) return type;
  }
  return std::nullopt;
}

std::string_view contentTypeSniffed(std::string_view head) {
  head = head.substr(0, SniffLength);

  // Byte order marks.
  if (startsWith(head, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(head, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(head, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  std::string_view text = head;
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  if (startsWithHtmlTag(text)) return "text/html; charset=utf-8";
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  if (startsWith(head, "%PDF-")) return "application/pdf";
  if (startsWith(head, "%!PS-Adobe-")) return "application/postscript";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  if (startsWith(head, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (head.size() >= 14 && startsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(head, "BM")) return "image/bmp";
  if (startsWith(head, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (startsWith(head, std::string_view("\x00"
                                        "asm",
                                        4)))
    return "application/wasm";
  if (startsWith(head, "wOFF")) return "font/woff";
  if (startsWith(head, "wOF2")) return "font/woff2";
  if (startsWith(head, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (startsWith(head, "PK\x03\x04")) return "application/zip";
  if (startsWith(head, "\x1F\x8B\x08")) return "application/x-gzip";

  if (std::none_of(head.begin(), head.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace scamscope::shell

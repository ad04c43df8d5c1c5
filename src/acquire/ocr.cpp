#include "acquire/ocr.hpp"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <array>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>

#include "platform/log.hpp"

namespace scamscope::acquire {

namespace log = platform::log;

namespace {

class OcrCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "scamscope.ocr"; }
  std::string message(int ev) const override {
    switch (static_cast<OcrErrc>(ev)) {
      case OcrErrc::emptyPicture: return "image data cannot be empty";
      case OcrErrc::pictureTooLarge: return "image data too large";
      case OcrErrc::initFailed: return "failed to initialize TessBaseAPI";
      case OcrErrc::noPicture: return "PixImage is not set";
    }
    return "unknown OCR error";
  }
};

constexpr const char* NoPictureText =
    "PixImage is not set, use SetImage or SetImageFromBytes before Text or HOCRText";

// Held while standard error is redirected into a capture buffer. Recursive, so that a
// Leptonica message written from inside an engine's initialisation (same thread) goes into that
// capture instead of waiting for itself.
std::recursive_mutex& stderrMutex() {
  static std::recursive_mutex mu;
  return mu;
}

// Leptonica writes its own messages (e.g. for bytes it cannot read) to standard error; routed
// through the mutex, they never land in another thread's capture.
void leptonicaMessage(const char* text) {
  std::lock_guard lock(stderrMutex());
  std::fputs(text, stderr);
}

void installLeptonicaHandler() {
  static std::once_flag once;
  std::call_once(once, [] { leptSetStderrHandler(leptonicaMessage); });
}

// For its lifetime, what the process writes to the standard error stream collects in
// `buffer` (and flushes of a full buffer go to the null device); afterwards standard error
// writes where it wrote before, unbuffered. Hold stderrMutex() meanwhile.
class StderrCapture {
 public:
  explicit StderrCapture(std::span<char> buffer) {
    std::fflush(stderr);
    // Close-on-exec: a child started by another thread meanwhile must not inherit it.
    kept_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept_ < 0) return;  // nothing to restore standard error from: no capture
    // Reopening the stream on the null device cannot fail for want of a descriptor: glibc
    // reuses descriptor 2, which it has just closed.
    std::freopen("/dev/null", "a", stderr);
    std::setvbuf(stderr, buffer.data(), _IOFBF, buffer.size());
  }
  ~StderrCapture() {
    if (kept_ < 0) return;
    // Flushes the stream into the null device; the bytes stay in the buffer.
    std::freopen("/dev/null", "a", stderr);
    ::dup2(kept_, STDERR_FILENO);
    ::close(kept_);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  int kept_ = -1;
};

// Initialises `engine` with what it writes to the standard error stream meanwhile collected in
// `captured` (at most InitCaptureBytes - 1 bytes).
int initCapturing(tesseract::TessBaseAPI& engine, const std::string& language, std::string& captured) {
  std::lock_guard lock(stderrMutex());
  std::array<char, InitCaptureBytes> buffer{};
  int code = -1;
  {
    StderrCapture capture(buffer);
    code = engine.Init(nullptr, language.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, nullptr, nullptr, false);
  }
  captured.assign(buffer.data(), ::strnlen(buffer.data(), buffer.size() - 1));
  return code;
}

std::string joined(const std::vector<std::string>& languages) {
  std::string out;
  for (const auto& l : languages) {
    if (!out.empty()) out.push_back('+');
    out += l;
  }
  return out;
}

std::vector<std::string> splitLanguages(std::string_view languages) {
  std::vector<std::string> out;
  while (!languages.empty()) {
    const auto plus = languages.find('+');
    auto piece = languages.substr(0, plus);
    if (!piece.empty()) out.emplace_back(piece);
    if (plus == std::string_view::npos) break;
    languages.remove_prefix(plus + 1);
  }
  if (out.empty()) out.emplace_back(DefaultOcrLanguages);
  return out;
}

// Line feeds off both ends; everything else stays.
void trimLineFeeds(std::string& text) {
  const auto first = text.find_first_not_of('\n');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of('\n') + 1);
  text.erase(0, first);
}

}  // namespace

const boost::system::error_category& ocrCategory() noexcept {
  static const OcrCategory category;
  return category;
}

void throw_exception_from_error(const OcrFailure& failure, const boost::source_location& where) {
  boost::throw_exception(std::runtime_error(failure.text), where);
}

void OcrContext::PixCloser::operator()(Pix* pix) const noexcept { pixDestroy(&pix); }

void OcrContext::EngineCloser::operator()(tesseract::TessBaseAPI* engine) const noexcept {
  engine->Clear();
  engine->End();
  delete engine;
}

OcrContext::OcrContext(std::vector<std::string> languages)
    : engine_(new tesseract::TessBaseAPI()), languages_(std::move(languages)) {
  if (languages_.empty()) languages_.emplace_back(DefaultOcrLanguages);
}

OcrContext::~OcrContext() {
  // The engine first (it may still refer to the picture), then the picture.
  engine_.reset();
  picture_.reset();
}

boost::system::result<void, OcrFailure> OcrContext::setImage(std::span<const std::uint8_t> picture) {
  if (picture.empty()) return OcrFailure{OcrErrc::emptyPicture, "image data cannot be empty"};
  if (picture.size() >= MaxPictureBytes) {
    return OcrFailure{OcrErrc::pictureTooLarge, "image data too large: " + std::to_string(picture.size()) +
                                                    " bytes (a picture must be shorter than 2147483648 bytes)"};
  }
  picture_.reset();
  installLeptonicaHandler();
  // Dimensions from the header where Leptonica knows the format (it looks at 12 bytes); bytes
  // of no known format go on to pixReadMem, which reports them.
  l_int32 format = IFF_UNKNOWN, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (picture.size() >= 12 && findFileFormatBuffer(picture.data(), &format) == 0 && format != IFF_UNKNOWN &&
      pixReadHeaderMem(picture.data(), picture.size(), &format, &width, &height, &bps, &spp, &colormap) == 0 &&
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > MaxPicturePixels) {
    return OcrFailure{OcrErrc::pictureTooLarge, "picture too large: " + std::to_string(width) + " x " +
                                                    std::to_string(height) + " pixels (at most " +
                                                    std::to_string(MaxPicturePixels) + ")"};
  }
  picture_.reset(pixReadMem(picture.data(), picture.size()));
  return {};
}

boost::system::result<std::string, OcrFailure> OcrContext::text() {
  if (!initialised_) {
    std::string captured;
    const int code = initCapturing(*engine_, joined(languages_), captured);
    if (code != 0) {
      return OcrFailure{OcrErrc::initFailed,
                        "failed to initialize TessBaseAPI with code " + std::to_string(code) + ": " + captured};
    }
  }
  // Also an engine initialised by an earlier call gets the picture again, and never none.
  if (!picture_) return OcrFailure{OcrErrc::noPicture, NoPictureText};
  engine_->SetImage(picture_.get());
  if (engine_->GetSourceYResolution() < MinSourceResolution) engine_->SetSourceResolution(MinSourceResolution);
  initialised_ = true;
  std::string result;
  if (const std::unique_ptr<char[]> text(engine_->GetUTF8Text()); text) result = text.get();
  trimLineFeeds(result);
  return result;
}

std::string ocrImage(std::span<const std::uint8_t> picture, std::string_view languages,
                     boost::system::error_code* failure) {
  OcrContext context(splitLanguages(languages));
  if (auto set = context.setImage(picture); !set) {
    log::consoleError(set.error().text);
    log::error("ocr setimg error", {{"err", set.error().text}});
    if (failure) *failure = set.error().code;
    return {};
  }
  log::consoleMarker("111");
  auto text = context.text();
  log::consoleError(text ? *text : std::string_view{});  // the text line, empty after a failure
  if (!text) {
    log::consoleError(text.error().text);
    log::error("ocr error", {{"err", text.error().text}});
    if (failure) *failure = text.error().code;
    return {};
  }
  return std::move(*text);
}

bool ensureOneOpenMpThread(char** argv) {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit != nullptr && std::strcmp(limit, "1") == 0) return true;
  if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0 || argv == nullptr || argv[0] == nullptr) return false;
  ::execv("/proc/self/exe", argv);
  return false;  // could not re-execute: go on with the threads the runtime chose
}

}  // namespace scamscope::acquire

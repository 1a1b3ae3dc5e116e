// libFuzzer target: the JSON documents that carry outside texts, the desk's
// status, the ops event and the preparation page's progress, fed arbitrary
// bytes. The first byte chooses the document. Each must parse as JSON and
// give the texts back, ill-formed UTF-8 read as U+FFFD.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "core/desk.h"
#include "fuzz_input.h"
#include "launcher/prepare_page.h"
#include "opsreport/scrub.h"
#include "opsreport/send.h"

namespace {

using zorvin::fuzz::require;
using zorvin::fuzz::validUTF8;

// Parsing without exceptions yields a discarded value on bad JSON, which require turns into a
// finding. The search for <, > and & runs on the raw document, because parsing would turn their
// escapes back into the characters.
nlohmann::json parsed(const std::string& document, bool lineFeed) {
  require(!lineFeed || (!document.empty() && document.back() == '\n'),
          "the document ends in a line feed");
  nlohmann::json value = nlohmann::json::parse(document, nullptr, false);
  require(!value.is_discarded(), "the document parses as JSON");
  require(value.is_object(), "the document is an object");
  require(document.find_first_of("<>&") == std::string::npos, "<, > and & are escaped");
  return value;
}

// The presence test must come first: reading a missing member of a const document is undefined in
// this library. The member's name doubles as the failure message.
void requireText(const nlohmann::json& document, const char* member, std::string_view given) {
  require(document.contains(member) && document[member].is_string(), member);
  require(document[member].get<std::string>() == validUTF8(given), member);
}

void deskStatus(const std::vector<std::string>& t) {
  const zorvin::deskPhase phases[] = {zorvin::deskPhase::starting, zorvin::deskPhase::running,
                                      zorvin::deskPhase::error};
  // The length of the first text picks the phase: 4 bytes give 4 % 3 = 1, running.
  zorvin::deskPhase phase = phases[t[0].size() % std::size(phases)];
  zorvin::desk status(phase, t[1], t[2]);
  status.offer(t[3], "https://example.invalid/Zorvin.zip", "c2ln");
  std::string text = status.status();
  require(text.find("\xE2\x80\xA8") == std::string::npos &&
              text.find("\xE2\x80\xA9") == std::string::npos,
          "line separators are escaped");
  nlohmann::json document = parsed(text, true);
  // An exact count, so a member added to or dropped from the status has to be matched here.
  require(document.size() == 12, "twelve members");
  requireText(document, "phase", zorvin::phaseText(phase));
  requireText(document, "step", t[1]);
  requireText(document, "detail", t[2]);
  requireText(document, "remote", t[3]);
  requireText(document, "update", "available");
}

// Without its ends replaced, the text is found in the whole: a cut inside a
// character leaves a U+FFFD at the end.
bool cutOf(std::string_view whole, std::string text) {
  // If C3 A9 is cut after C3, the lone byte reads as one U+FFFD, three bytes long, which is taken
  // off before the search. A text that was only U+FFFD becomes empty and is found in anything.
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  if (text.ends_with(REPLACEMENT)) text.resize(text.size() - REPLACEMENT.size());
  return whole.find(text) != std::string_view::npos;
}

void opsEvent(const std::vector<std::string>& t) {
  zorvin::opsreport::sendRequest request{
      .appVersion = t[0], .event = t[1], .message = t[2], .detail = t[3]};
  std::string body = zorvin::opsreport::eventBody(request);
  nlohmann::json document = parsed(body, false);
  require(document.size() == 8, "eight members");
  // An empty version or event is expected to come out as its default, not as an empty text.
  requireText(document, "app_version", t[0].empty() ? zorvin::hubVersion : t[0]);
  requireText(document, "event", t[1].empty() ? "error" : t[1]);
  std::string message = document["message"].get<std::string>();
  require(!message.empty() && (message == "clinic error" || cutOf(validUTF8(t[2]), message)),
          "the message is the given one, trimmed and cut");
  // Scrubbing comes before the cut, and the cut drops the front: five bytes over the limit lose
  // the first five. If it falls inside E2 82 AC after E2, the two bytes left read as two U+FFFD in
  // requireText.
  std::string scrubbed = zorvin::opsreport::Scrub(t[3]);
  if (scrubbed.size() > zorvin::opsreport::DETAIL_LIMIT_BYTES) {
    scrubbed.erase(0, scrubbed.size() - zorvin::opsreport::DETAIL_LIMIT_BYTES);
  }
  requireText(document, "detail", scrubbed);
}

// Needs a non-empty input. Sizes 1 and 2 make done negative, and the shift takes total past 32
// bits: a first byte of 2 gives -2199023255552, whose low 32 bits are all zero, so a narrowed
// count would show.
void progress(const std::vector<std::string>& t, const uint8_t* data, size_t size) {
  zorvin::pageSnapshot snapshot{.done = static_cast<int64_t>(size) - 3,
                                .total = -(static_cast<int64_t>(data[0]) << 40),
                                .label = t[0],
                                .next = t[1],
                                .failed = t[2]};
  nlohmann::json document = parsed(zorvin::progressJSON(snapshot), true);
  require(document.size() == 6, "six members");
  requireText(document, "label", t[0]);
  requireText(document, "next", t[1]);
  requireText(document, "failed", t[2]);
  require(document["done"] == snapshot.done && document["total"] == snapshot.total, "counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before it is read. Bytes 0, 3 and 6 lead to the status, 1 and 4
  // to the event, 2 and 5 to the progress; takeTexts returns four texts even when some are empty,
  // so the indexes hold.
  if (size == 0) return 0;
  auto texts = zorvin::fuzz::takeTexts(data + 1, size - 1, 4);
  switch (data[0] % 3) {
    case 0:
      deskStatus(texts);
      break;
    case 1:
      opsEvent(texts);
      break;
    default:
      progress(texts, data, size);
  }
  return 0;
}

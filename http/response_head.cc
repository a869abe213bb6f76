/*
 * Serialises a response's status line and header fields, ending with the blank line; the body
 * itself is not written here. AppendHead drives the helpers in wire order: status line, the
 * handler's fields less those the server owns, then Connection, Date and Content-Length. The
 * helpers append to the caller's string, so what it already holds stays in front. The only state
 * kept between calls is the per-thread date cache.
 */
#include "http/response_head.h"

#include <charconv>
#include <ctime>

namespace http {
namespace {

namespace bhttp = beast::http;

void AppendNumber(uint64_t value, std::string& out) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and `ec` needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, end);
}

void AppendField(std::string_view name, std::string_view value, std::string& out) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// Handler values for these fields are dropped; a copied Content-Length could contradict the one
// AppendHead computes.
bool ServerOwned(bhttp::field name) {
  return name == bhttp::field::connection || name == bhttp::field::content_length ||
         name == bhttp::field::transfer_encoding;
}

// Reason phrases where the common servers' wording differs from the one Beast keeps.
std::string_view Reason(unsigned status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 418:
      return "I'm a teapot";
    default:
      break;
  }
  return bhttp::obsolete_reason(static_cast<bhttp::status>(status));
}

void AppendStatusLine(const Response& response, unsigned requestVersion, std::string& out) {
  out.append(requestVersion >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  unsigned status = response.result_int();
  // Takes the digits out one by one: 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0 and 404 % 10
  // = 4.
  char code[4] = {char('0' + status / 100 % 10), char('0' + status / 10 % 10),
                  char('0' + status % 10), ' '};
  out.append(code, sizeof(code));
  std::string_view reason = response.reason();
  if (reason.empty()) reason = Reason(status);
  // Beast returns this placeholder for codes it does not know, so 299 becomes "299 status code
  // 299".
  if (reason.empty() || reason == "<unknown-status>") {
    out.append("status code ");
    AppendNumber(status, out);
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"); made once a second per
// thread. Valid until the calling thread calls it again.
std::string_view CurrentDate() {
  struct Cache {
    // No current time equals -1, so a thread's first call fills the cache.
    time_t second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  thread_local Cache cache;
  time_t now = time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm utc;
    gmtime_r(&now, &utc);
    int n = snprintf(cache.text, sizeof(cache.text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                     kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
    cache.size = n > 0 ? static_cast<size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace

bool BodyOmitted(unsigned status, bhttp::verb method) {
  return method == bhttp::verb::head || status < 200 || status == 204 || status == 304;
}

void AppendHead(const Response& response, unsigned requestVersion, bhttp::verb method,
                Persistence persistence, std::string& out) {
  AppendStatusLine(response, requestVersion, out);
  bool hasDate = false;
  for (const auto& field : response) {
    if (ServerOwned(field.name())) continue;
    if (field.name() == bhttp::field::date) hasDate = true;
    AppendField(field.name_string(), field.value(), out);
  }
  if (persistence == Persistence::kClose) AppendField("Connection", "close", out);
  if (persistence == Persistence::kKeepAlive10) AppendField("Connection", "keep-alive", out);
  if (!hasDate) AppendField("Date", CurrentDate(), out);
  unsigned status = response.result_int();
  // An empty body on HEAD may only mean that the handler skipped it, so no length is claimed. GET
  // with an empty body sends 0; HEAD with a 5-byte body sends 5.
  bool sizeKnown = !response.body().empty() || method != bhttp::verb::head;
  if (status >= 200 && status != 204 && status != 304 && sizeKnown) {
    out.append("Content-Length: ");
    AppendNumber(response.body().size(), out);
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace http

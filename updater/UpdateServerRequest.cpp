/*
 * Sends the update-server requests and parses their text answers. Each public operation passes its
 * query parameters, a time limit and a parsing lambda to _request. _request performs the GET and
 * turns any thrown exception into false, flagging timeouts separately. Every Parse* function first
 * runs _accepted over a Tokens reader of the body, which checks for status 200 and an "ok" first
 * line, then reads the remaining lines in order. SplitKorvelVersion and SortBuildsByVersion order
 * a build list with the newest version first.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "AppInfo.h"
#include "Log.h"

namespace {

// Reads an answer the way a strtok loop does: each token starts after any run of delimiters
// and ends at the next one, so empty lines vanish. The body ends at its first NUL byte.
class Tokens {
  public:
    // Building the std::string from a const char* stops at the first NUL, which is why the body
    // ends there; a null body reads as empty.
    explicit Tokens(const char* text) : _text(text ? text : "") {}

    std::optional<std::string> next(const char* delimiters) {
        // Skipping leading delimiters first is what makes runs of delimiters vanish; "ok\n\nX"
        // yields "ok" and then "X".
        size_t start = _text.find_first_not_of(delimiters, _pos);
        if (start == std::string::npos) {
            _pos = _text.size();
            return std::nullopt;
        }
        size_t end = _text.find_first_of(delimiters, start);
        if (end == std::string::npos)
            end = _text.size();
        // Steps past the delimiter that ended the token. At the end of the text, _pos stays at
        // size, so later calls return nothing.
        _pos = end < _text.size() ? end + 1 : end;
        return _text.substr(start, end - start);
    }

  private:
    std::string _text;
    size_t _pos = 0;
};

const char* _server(const char* server) { return server ? server : AppInfo::DEFAULT_SERVER_URL; }

std::string _serialText(unsigned serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Status and first line, common to every answer. On success the tokens stand after "ok".
bool _accepted(HTTPResponse& response, const char* operation, Tokens& tokens) {
    if (response.get_status() != 200) {
        // The two branches differ only in the label; a ping is logged as PING.
        if (std::string(operation) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                     static_cast<int>(response.get_status()), response.get_response());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", operation,
                     static_cast<int>(response.get_status()), response.get_response());
        return false;
    }
    std::optional<std::string> first = tokens.next("\n");
    // The check matches any first line that starts with "ok", such as "ok 3". A body made only of
    // newlines gives no first token and is refused.
    if (!first || first->compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", operation,
                 response.get_request().c_str());
        return false;
    }
    return true;
}

// GET within the time limit and parse; a transfer error is logged and counts as failure.
template <typename Parse>
bool _request(const char* operation, const char* server, const HTTPRequest::Parameters& params,
              long seconds, bool* timedOut, Parse parse) {
    // Reset first, so a caller sees true only when this very call timed out.
    if (timedOut != nullptr)
        *timedOut = false;
    HTTPLimits limits;
    limits.totalSeconds = seconds;
    try {
        HTTPResponse response = HTTPRequest::GET(_server(server), params, limits);
        return parse(response);
    } catch (const HTTPTimeout& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        if (timedOut != nullptr)
            *timedOut = true;
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        return false;
    }
}

// Reads an unsigned number as strtoul does; nothing when no digit was read.
std::optional<unsigned> _number(const std::string& text, int base) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(start, &end, base);
    // strtoul stops at the first character that is not a digit of the base. A trailing carriage
    // return left by the newline-only split is therefore ignored; "1A\r" in base 16 gives 26.
    if (end == start || errno == ERANGE)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

// (major, minor, patch) of a version, each part reduced to 8 bits; nothing when malformed.
std::optional<std::array<unsigned, 3>> _versionKey(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitKorvelVersion(version);
    try {
        // SplitKorvelVersion returns an empty list for any count other than three, so this catches
        // both too few and too many parts.
        if (parts.size() != 3)
            throw std::invalid_argument("not three parts: " + version);
        std::array<unsigned, 3> key{};
        for (size_t i = 0; i < 3; ++i)
            key[i] = static_cast<unsigned>(std::stoi(parts[i])) & 0xFF;
        return key;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return std::nullopt;
    }
}

} // namespace

bool UpdateServerRequest::ParsePing(HTTPResponse& response) {
    Tokens tokens(response.get_response());
    return _accepted(response, "ping", tokens);
}

bool UpdateServerRequest::ParseQueryBuild(HTTPResponse& response, std::string& build,
                                          std::string& version) {
    Tokens tokens(response.get_response());
    if (!_accepted(response, "QueryBuild", tokens))
        return false;
    // The build line is split on newlines only and may keep a carriage return, while the version
    // line also drops "\r". Missing lines leave build and version unchanged, yet the call still
    // succeeds.
    if (auto line = tokens.next("\n"))
        build = *line;
    if (auto line = tokens.next("\r\n"))
        version = *line;
    return true;
}

bool UpdateServerRequest::ParseGetBuild(HTTPResponse& response, std::string& base64Data) {
    Tokens tokens(response.get_response());
    if (!_accepted(response, "GetBuild", tokens))
        return false;
    // Cleared only after the answer is accepted; a refused answer leaves the caller's text as it
    // was.
    base64Data.clear();
    if (auto line = tokens.next("\n"))
        base64Data = *line;
    return true;
}

bool UpdateServerRequest::ParseGetBuildList(HTTPResponse& response, BuildList& builds) {
    // Emptied before the status check, so a refused answer leaves an empty list.
    builds.clear();
    Tokens tokens(response.get_response());
    if (!_accepted(response, "GetBuildList", tokens))
        return false;
    while (auto line = tokens.next("\n")) {
        // Short lines, such as a lone "\r", are skipped before any field is read.
        if (line->size() < 3)
            continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line->c_str());
        Tokens fields(line->c_str());
        // Fields end at ';', '\r' or '\n'. "1234;2.10.1\r" gives build "1234" and version
        // "2.10.1", and a line holding only "1234" gives an empty version.
        std::optional<std::string> build = fields.next(";\r\n");
        if (!build)
            continue;
        std::string version = fields.next(";\r\n").value_or("");
        builds.emplace(*build, version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build->c_str(),
                 version.c_str());
    }
    return true;
}

bool UpdateServerRequest::ParseGetRecoveryInfo(HTTPResponse& response, unsigned* serial,
                                               unsigned* build) {
    Tokens tokens(response.get_response());
    if (!_accepted(response, "GetRecoveryInfo", tokens))
        return false;
    // Both lines are taken before either is parsed. The serial line is read as hex, and the build
    // line in base 0, where "0x1F" is hex, "017" octal and anything else decimal.
    std::optional<std::string> serialLine = tokens.next("\n");
    std::optional<std::string> buildLine = tokens.next("\n");
    // A missing or non-numeric line leaves that output as it was, and the call still answers true.
    if (serialLine && serial)
        if (auto v = _number(*serialLine, 16))
            *serial = *v;
    if (buildLine && build)
        if (auto v = _number(*buildLine, 0))
            *build = *v;
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", "ok",
             serialLine.value_or("").c_str(), buildLine.value_or("").c_str());
    return true;
}

bool UpdateServerRequest::ParseGetDeviceJWT(HTTPResponse& response, std::string& token) {
    Tokens tokens(response.get_response());
    if (!_accepted(response, "GetDeviceJWT", tokens))
        return false;
    std::optional<std::string> line = tokens.next("\n");
    // Two characters cannot hold three parts of two characters each, so such a line is refused
    // before splitting.
    if (!line || line->size() <= 2)
        return false;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line->c_str());
    Tokens parts(line->c_str());
    // Runs of dots count as one separator. The signature takes the rest of the line up to "\r" or
    // "\n", so "aa..bb.cc.dd" gives header "aa", payload "bb" and signature "cc.dd".
    std::optional<std::string> header = parts.next(".");
    std::optional<std::string> payload = parts.next(".");
    std::optional<std::string> signature = parts.next("\r\n");
    for (const auto* part : {&header, &payload, &signature})
        if (!*part || (*part)->size() < 2)
            return false;
    // The token is rebuilt with single dots, so the separators become single dots even when the
    // answer had a run of them.
    token = *header + "." + *payload + "." + *signature;
    return true;
}

bool UpdateServerRequest::ping(const char* server, bool* timedOut) {
    return _request("ping", server, {{"op", "hi"}, {"rv", "2"}}, ANSWER_SECONDS, timedOut,
                    [](HTTPResponse& r) { return ParsePing(r); });
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& version,
                                     const char* server, bool* timedOut) {
    return _request("QueryBuild", server, {{"op", "qu"}, {"sn", _serialText(serial)}},
                    ANSWER_SECONDS, timedOut,
                    [&](HTTPResponse& r) { return ParseQueryBuild(r, build, version); });
}

bool UpdateServerRequest::GetBuild(unsigned serial, const char* version, const char* build,
                                   std::string& base64Data, const char* server, bool noCal,
                                   bool* timedOut) {
    // A null build or version is sent as an empty parameter rather than left out.
    HTTPRequest::Parameters params{{"bld", build ? build : ""},
                                   {"fw", version ? version : ""},
                                   {"no_cal", noCal ? "true" : "false"},
                                   {"op", "bird"},
                                   {"sn", _serialText(serial)}};
    return _request("GetBuild", server, params, IMAGE_SECONDS, timedOut,
                    [&](HTTPResponse& r) { return ParseGetBuild(r, base64Data); });
}

bool UpdateServerRequest::GetBuildList(unsigned serial, BuildList& builds, const char* server,
                                       bool* timedOut) {
    // Emptied here as well as in the parser because a transfer error never reaches the parser and
    // would otherwise leave the old list.
    builds.clear();
    return _request("GetBuildList", server, {{"op", "builds"}, {"sn", _serialText(serial)}},
                    ANSWER_SECONDS, timedOut,
                    [&](HTTPResponse& r) { return ParseGetBuildList(r, builds); });
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned fingerprint[4], unsigned* serial,
                                          unsigned* build, const char* server, bool* timedOut) {
    // Reset before the null check, so a null fingerprint answers false with *timedOut false and no
    // request made.
    if (timedOut != nullptr)
        *timedOut = false;
    if (fingerprint == nullptr)
        return false;
    char fp[64];
    // Four words as eight-digit hex joined by "%20", the URL encoding of a space. The result takes
    // 41 characters, within the 64-byte buffer.
    snprintf(fp, sizeof(fp), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    return _request("GetRecoveryInfo", server, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}},
                    ANSWER_SECONDS, timedOut,
                    [&](HTTPResponse& r) { return ParseGetRecoveryInfo(r, serial, build); });
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string& token, const char* server,
                                       bool* timedOut) {
    return _request(
        "GetDeviceJWT", server, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", _serialText(serial)}},
        ANSWER_SECONDS, timedOut, [&](HTTPResponse& r) { return ParseGetDeviceJWT(r, token); });
}

std::vector<std::string> UpdateServerRequest::SplitKorvelVersion(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        // When no dot is left, substr with npos takes the rest of the text. "2.10." gives three
        // parts with an empty last part, which _versionKey then rejects; "2.10" gives two parts
        // and is cleared.
        parts.push_back(version.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

BuildEntries UpdateServerRequest::SortBuildsByVersion(const BuildList& builds) {
    struct Keyed {
        std::pair<std::string, std::string> entry;
        std::optional<std::array<unsigned, 3>> key;
    };
    std::vector<Keyed> keyed;
    // Each version is parsed once here, so a malformed one is logged once rather than at every
    // comparison.
    for (const auto& entry : builds)
        keyed.push_back({entry, _versionKey(entry.second)});
    // A strict weak order: malformed versions are equivalent to each other and follow every
    // well-formed one; the stable sort keeps them in build order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // The arrays compare part by part as numbers, so 2.10.1 comes before 2.9.7 because 10 is
        // greater than 9.
        if (a.key && b.key)
            return *a.key > *b.key;
        // A well-formed key sorts before a missing one, and two missing keys are equivalent,
        // leaving them in their map order.
        return a.key.has_value() && !b.key.has_value();
    });
    BuildEntries sorted;
    for (auto& k : keyed)
        sorted.push_back(std::move(k.entry));
    return sorted;
}

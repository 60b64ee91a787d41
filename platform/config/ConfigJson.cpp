/*
 * Parses configuration JSON into an ordered document while a parser callback records the first
 * member name that repeats within one object. A syntax error, any other parse exception, or a
 * recorded repeat ends the process with a fatal log naming the source. The repeat check runs only
 * after a successful parse, so a syntax error is reported first.
 */
#include "ConfigJson.h"

#include <glog/logging.h>

#include <set>
#include <vector>

nlohmann::ordered_json parse_config_json(const std::string& text, const std::string& source,
                                         bool deciphered) {
    using json = nlohmann::ordered_json;
    // Members seen so far in each object that is open at the parse position.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    // Each object start pushes an empty name set and each object end pops it, so a key is checked
    // only against its own object. In {"a":1,"b":{"a":2},"a":3} the inner "a" is accepted, and the
    // third member records "a". Returning true keeps every value.
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty()) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, watch);
    } catch (const nlohmann::json::parse_error& e) {
        // e.what() is left out here, so the log carries only the offset.
        if (deciphered) {
            LOG(FATAL) << "malformed JSON in " << source << ": syntax error at byte " << e.byte;
        }
        LOG(FATAL) << "malformed JSON in " << source << ": " << e.what();
    } catch (const std::exception& e) {
        LOG(FATAL) << "malformed JSON in " << source << ": " << e.what();
    }
    if (!duplicate.empty()) {
        LOG(FATAL) << "malformed JSON in " << source << ": member \"" << duplicate
                   << "\" appears twice in one object";
    }
    return doc;
}

// Strict JSON reading for configuration files.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "DatabaseBase.h"

// Parses a configuration text. Object members keep the order of the text.
// Malformed JSON, or an object that names one member twice, ends the process
// with a fatal log naming `source`. With `deciphered` the log gives only the
// byte offset of a syntax error, never a piece of the text.
nlohmann::ordered_json parse_config_json(const std::string& text, const std::string& source,
                                         bool deciphered = false);

// A database over a configuration text read from `source`.
std::shared_ptr<DatabaseBase> make_config_database(const std::string& text,
                                                   const std::string& source, bool deciphered);

// Strict JSON reading for configuration files.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Parses a configuration text. Object members keep the order of the text.
// Malformed JSON, or an object that names one member twice, ends the process
// with a fatal log naming `source`.
nlohmann::ordered_json parse_config_json(const std::string& text, const std::string& source);

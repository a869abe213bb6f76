// The three file readers. Each checks the syntax of the whole document before it stores anything,
// then fills `target` in place: fields the document does not name keep their values and keys that
// name no field are ignored. A value of the wrong type or out of range ends the decoding with an
// error; fields stored before it keep their new values.
#pragma once

#include <string_view>

#include "commons/config/configurator.h"
#include "commons/config/record.h"
#include "errors/error.h"

namespace commons::config {

// Keys by `json` tag or field name: exact match first, then Unicode simple case folding. With
// `report`, notes the keys it skips and the key path of a value it refuses, for the file
// `report->FailedIn` names.
errors::Error DecodeJSON(Target target, std::string_view text, LoadReport* report = nullptr);

// Keys by `toml` tag or field name, matched as for JSON.
errors::Error DecodeTOML(Target target, std::string_view text);

// Keys by `yaml` tag or lower-cased field name, matched exactly; "inline" and "<<" honoured.
// Also the reader of environment values and defaults.
errors::Error DecodeYAML(Target target, std::string_view text);

}  // namespace commons::config

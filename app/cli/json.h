// JSON output of the command line. Every command given --json prints exactly one JSON document on
// stdout, whatever happens: its result, or {"error": ..., "exit_status": N} when it fails before
// it has one (usage errors, unreadable files, no controller). Scripts can then always parse stdout.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veltisp::cli {

// Keeps the fields in the order they are written, so the output reads like the text form.
using Json = nlohmann::ordered_json;

// Whether this run prints JSON; main sets it before the command runs.
void SetJsonOutput(bool on);
bool JsonOutput();

// `doc` as one line and its line end, as PrintJson writes it.
std::string JsonText(const Json& doc);

// Writes `doc` and a line end to stdout. UTF-8 text goes through as it is; bytes that are not
// UTF-8 (a file name may hold any) become U+FFFD instead of ending the program.
void PrintJson(const Json& doc);

}  // namespace veltisp::cli

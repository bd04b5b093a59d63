// `talvox package keygen | sign | verify` and what the other commands show of
// a package's signature.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "package/signing/signature.h"

namespace talvox::cli {

void AddSigningCommands(CLI::App* package, int* exitCode);

// A verdict as JSON: "state", "key_id", "comment", "signed_at",
// "trusted_keys", "refused", "allow_unsigned" (the refusal was overridden),
// "message" (what the log shows) and "skipped_keys".
nlohmann::json SignatureJson(const signing::SignatureVerdict& verdict);

// The option that lets a package the signature check refuses through.
void AddAllowUnsignedOption(CLI::App* command, bool* allow);

}  // namespace talvox::cli

// `talvox package keygen | sign | verify` and what the other commands show of
// a package's signature.
#pragma once

#include <nlohmann/json.hpp>

#include "package/signing/signature.h"

namespace talvox::cli {

// A verdict as JSON: "state", "key_id", "comment", "signed_at",
// "trusted_keys", "refused", "allow_unsigned" (the refusal was overridden),
// "message" (what the log shows) and "skipped_keys".
nlohmann::json SignatureJson(const signing::SignatureVerdict& verdict);

}  // namespace talvox::cli

// The messaging-gateway scope: which of its names are secrets, the rule that
// a setting which changes where a secret goes needs that secret entered
// again in the same save, and the read of the stored settings without any
// secret, for the interface's gateway forms.
//
// Nothing here writes. Every read is one guarded vault read that takes the
// credential-store lock by itself, so it blocks: call from a worker or the
// blocking pool, never the GTK thread. Errors are shown texts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "secrets/naming.hpp"
#include "util/result.hpp"
#include "util/secret_names.hpp"

namespace tarn::secrets {

// A save's name -> value map, as the interface sent it.
using SecretValues = std::map<std::string, std::string, std::less<>>;

// Never shown by read_gateway_values; a pair's secret to re-enter. The list
// lives in util so that the log scrubbers can read it too.
using tarn::kGatewaySecretNames;

// One of the 11 names, or a name whose upper-case form holds TOKEN, PASSWORD
// or SECRET, so that a name added later cannot leak by being left off a list.
bool is_gateway_secret(std::string_view name);

// The comparison form of a host setting: trimmed of Unicode white space and
// ASCII lower-cased; an absolute URL with a host gives that host as the URL
// standard serialises it; a bracketed IPv6 address ("[...]", also followed
// by ":port") gives the bracketed address, canonical when it parses, so two
// different addresses never compare equal; anything else gives the text
// before the first ":"; trailing dots are removed last.
std::string normalise_host(std::string_view text);

// "{setting} changed; enter {secret} again in the same save so the stored
// one is not handed to someone else."
std::string secret_needed_again(std::string_view setting, std::string_view secret);

// Gateway scope only. For each setting -> secret pair whose setting the save
// holds, in a fixed order: reads the stored setting (absent is ""), compares
// (hosts by normalise_host, the rest trimmed), and on a change reads the
// secret; a stored non-empty secret that the save does not carry refuses
// with secret_needed_again. The first refusal wins; a read failure answers
// its shown text. Reads nothing for a pair whose setting is not in the save.
Status check_gateway_secret_pairs(CredentialScope scope, const SecretValues& values);

// The stored, non-empty gateway settings (never a secret), name -> value.
// Pause markers play no part. A read failure answers its shown text and
// nothing else.
Result<SecretValues> read_gateway_values();

}  // namespace tarn::secrets

// The credentials file: its cryptography, exact format, damaged and foreign
// files, start-up choice, permissions, and writers in several threads and
// processes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "child.hpp"
#include "commit_race.hpp"
#include "credfile_fixture.hpp"
#include "secrets/file_crypto.hpp"
#include "secrets/backend_choice.hpp"
#include "secrets/file_store.hpp"
#include "secrets/naming.hpp"
#include "secrets/store_lock.hpp"
#include "secrets/transaction.hpp"
#include "secrets/vault.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace tarn::secrets {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tarn::testing::read_text;
using tarn::testing::write_text;

const tarn::testing::PrivateDataHome private_data_home;

std::string unhex(std::string_view text) { return *hex_decode(text); }

// Counting bytes: salt 00..0f, nonce 10..1b.
RandomSource counting_random() {
  auto next = std::make_shared<int>(0);
  return [next](std::size_t n) -> Result<std::string> {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>((*next)++);
    return out;
  };
}

// The names in `dir`, sorted.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_private(const fs::path& p, const std::string& text) {
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// Cross-checked with Node's crypto (hkdfSync, aes-256-gcm with setAAD).
const std::string kGoldenEnvelope =
    R"({"version":2,"protection":"machine","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"EBESExQVFhcYGRob",)"
    R"("sealed":"jnHIOtistrRYgZI6Yz/3PDu4PUCEXcsJlaOaSLde4d5/A45Oo1YJLhMlQ0KVzb5KTlSIURYupEdd"})";
const CredentialsMap kGoldenContent = {{"Tarn Agent", {{"llm/LLM_API_KEY", "sk-1"}}}};

TEST(CredentialsCrypto, HkdfMatchesRfc5869AndTakesAnEmptySalt) {
  const std::string ikm(22, '\x0b');
  EXPECT_EQ(hex_encode(*hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex_encode(*hkdf_sha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty salt is RFC 5869's zero salt; the label is the info.
  EXPECT_EQ(hex_encode(*derive_file_key("m:1", "")), "2d66a82dbc276b5facc8d555fb0f3b1e4daefd8171a4286b338544bd0a095c15");
  EXPECT_EQ(derive_file_key("m:1", std::string(32, '\0')), derive_file_key("m:1", ""));
}

TEST(CredentialsCrypto, GcmOpensOnlyWithTheSameKeyNonceAndLabel) {
  const std::string key(32, 'k'), nonce(12, 'n');
  const auto sealed = seal_aes256gcm(key, nonce, "secret text", kCredentialsFileLabel);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 11u + 16u);
  EXPECT_EQ(open_aes256gcm(key, nonce, *sealed, kCredentialsFileLabel), "secret text");
  EXPECT_EQ(open_aes256gcm(std::string(32, 'x'), nonce, *sealed, kCredentialsFileLabel), std::nullopt);
  EXPECT_EQ(open_aes256gcm(key, std::string(12, 'x'), *sealed, kCredentialsFileLabel), std::nullopt);
  EXPECT_EQ(open_aes256gcm(key, nonce, *sealed, "another label"), std::nullopt);
  EXPECT_EQ(open_aes256gcm(key, nonce, sealed->substr(0, 15), kCredentialsFileLabel), std::nullopt);
}

TEST(CredentialsKeyMaterial, FirstReadableMachineIdTrimmedThenUid) {
  const tarn::testing::TempDir dir;
  write_text(dir / "second", "\tsecond-id \n");
  write_text(dir / "bad", std::string("\xff\xfe", 2));
  EXPECT_EQ(machine_key_material({dir / "missing", dir / "bad", dir / "second"}, 1000).text, "second-id:1000");
  const auto none = machine_key_material({dir / "missing"}, 42);
  EXPECT_EQ(none.text, ":42");
  EXPECT_FALSE(none.machine_bound);
}

TEST(CredentialsKeyMaterial, APlaceThatOpensButCannotBeReadIsPassedOver) {
  // A folder opens for reading and fails at the first read.
  const tarn::testing::TempDir dir;
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "other-folder");
  write_text(dir / "second", "second-id\n");
  struct Row {
    std::string name;
    std::vector<fs::path> paths;
    std::string text;
    bool machine_bound;
  };
  const std::vector<Row> rows = {
      {"a folder first, a readable file second", {dir / "folder", dir / "second"}, "second-id:1000", true},
      {"a folder in every place", {dir / "folder", dir / "other-folder"}, ":1000", false},
  };
  for (const Row& row : rows) {
    KeyMaterial key;
    EXPECT_NO_THROW(key = machine_key_material(row.paths, 1000)) << row.name;
    EXPECT_EQ(key.text, row.text) << row.name;
    EXPECT_EQ(key.machine_bound, row.machine_bound) << row.name;
  }
}

TEST_F(CredentialsFile, GoldenEnvelopeBytesAndAFreshFolderAndMode) {
  ASSERT_TRUE(write_credentials_file(file, "golden-machine:1000", kGoldenContent, counting_random()));
  EXPECT_EQ(read_text(file), kGoldenEnvelope);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries_of(data_dir), std::vector<std::string>{"credentials.json"}) << "a temporary file was left";

  // Two writes of the same content share nothing but the frame.
  ASSERT_TRUE(write_credentials_file(file, "golden-machine:1000", kGoldenContent));
  const auto first = nlohmann::json::parse(read_text(file));
  ASSERT_TRUE(write_credentials_file(file, "golden-machine:1000", kGoldenContent));
  const auto second = nlohmann::json::parse(read_text(file));
  for (const char* member : {"salt", "nonce", "sealed"}) EXPECT_NE(first[member], second[member]) << member;
  EXPECT_EQ(load_credentials_map(file, "golden-machine:1000").value(), kGoldenContent);
}

TEST_F(CredentialsFile, OpensAFileSealedIndependentlyByNode) {
  write_private(file, read_text(fs::path(CREDFILE_FIXTURES) / "credentials-node.json"));
  write_text(machine_id_file, "node-fixture-machine\n");
  const auto content = load_credentials_map(file, machine_key_material({machine_id_file}, 1000).text);
  ASSERT_TRUE(content) << content.error().text();
  const CredentialsMap expected = {
      {"Tarn Agent", {{"llm/LLM_API_KEY", "sk-node-\xc3\xbc"}, {"voice/X", "y"}}},
      {"Tarn Agent Broker Connections", {{"zerodha", R"({"a":1})"}}},
  };
  EXPECT_EQ(*content, expected);
}

// Edits of the golden envelope.
std::string edited(const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto doc = nlohmann::ordered_json::parse(kGoldenEnvelope);
  edit(doc);
  return doc.dump();
}

std::string flip_sealed_byte(bool last) {
  return edited([last](auto& doc) {
    auto bytes = *base64_decode(doc["sealed"].template get<std::string>());
    bytes[last ? bytes.size() - 1 : 0] ^= 1;
    doc["sealed"] = base64_encode(bytes);
  });
}

TEST_F(CredentialsFile, DamagedEnvelopesReadAsSealedElsewhere) {
  const std::string key = "golden-machine:1000";
  const std::string empty_salt_sealed = [&] {
    const auto k = *derive_file_key(key, "");
    return base64_encode(*seal_aes256gcm(k, std::string(12, 'n'), R"({"s":{"u":"v"}})", kCredentialsFileLabel));
  }();
  struct Case {
    const char* what;
    std::string text;
    std::string key_material;
  };
  const std::vector<Case> cases = {
      {"flipped tag byte", flip_sealed_byte(true), key},
      {"flipped ciphertext byte", flip_sealed_byte(false), key},
      {"another machine id", kGoldenEnvelope, "other-machine:1000"},
      {"another user id", kGoldenEnvelope, "golden-machine:1001"},
      {"version 1", edited([](auto& d) { d["version"] = 1; }), key},
      {"other protection", edited([](auto& d) { d["protection"] = "password"; }), key},
      {"11-byte nonce", edited([](auto& d) { d["nonce"] = base64_encode(std::string(11, 'n')); }), key},
      {"sealed shorter than a tag", edited([](auto& d) { d["sealed"] = base64_encode(std::string(15, 's')); }), key},
      {"trailing bits set", edited([](auto& d) { d["salt"] = "AAECAwQFBgcICQoLDA0ODx=="; }), key},
      {"missing padding", edited([](auto& d) { d["nonce"] = "EBESExQVFhcYGRob="; }), key},
      {"white space in Base64", edited([](auto& d) { d["nonce"] = "EBESExQV FhcYGRob"; }), key},
  };
  for (const auto& c : cases) {
    write_private(file, c.text);
    const auto read = read_credentials_file(file, c.key_material);
    ASSERT_TRUE(read) << c.what << ": " << read.error().text();
    EXPECT_TRUE(std::holds_alternative<SealedElsewhere>(*read)) << c.what;
    const auto loaded = load_credentials_map(file, c.key_material);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().kind(), StoreErrorKind::no_storage_access);
    EXPECT_EQ(loaded.error().text(), "Couldn't access platform secure storage: " + file.string() +
                                         " was sealed on another machine, or this machine's ID changed; move it "
                                         "aside and relaunch");
  }

  // An empty salt and unknown members are fine; members come in any order.
  write_private(file, R"({"x":[1],"sealed":")" + empty_salt_sealed + R"(","nonce":")" +
                          base64_encode(std::string(12, 'n')) + R"(","salt":"","protection":"machine","version":2})");
  EXPECT_EQ(load_credentials_map(file, key).value(), (CredentialsMap{{"s", {{"u", "v"}}}}));
}

TEST_F(CredentialsFile, MalformedFilesArePlatformFailuresAndStayWhereTheyAre) {
  const std::string secret_looking = "sk-live-0123456789";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"Tarn Agent\": {\"k\": \"" + secret_looking + "\""},
      {"empty", ""},
      {"missing salt", edited([](auto& d) { d.erase("salt"); })},
      {"repeated nonce", R"({"nonce":"EBESExQVFhcYGRob",)" + kGoldenEnvelope.substr(1)},
      {"version as text", edited([](auto& d) { d["version"] = "2"; })},
      {"negative version", edited([](auto& d) { d["version"] = -2; })},
      {"salt as number", edited([](auto& d) { d["salt"] = 7; })},
      {"legacy file of the wrong shape", R"({"Tarn Agent":{"k":1}})"},
      {"legacy array", "[]"},
  };
  for (const auto& [what, text] : cases) {
    testing::reset_credential_backend_choice();
    write_private(file, text);
    choose();
    const auto state = credentials_file_state();
    ASSERT_TRUE(state) << what;
    EXPECT_EQ(state->moved_aside, std::nullopt) << what;
    EXPECT_EQ(read_text(file), text) << what;

    const auto read = read_credentials_file(file, key_material());
    ASSERT_FALSE(read) << what;
    EXPECT_EQ(read.error().kind(), StoreErrorKind::platform_failure) << what;
    EXPECT_THAT(read.error().text(), ::testing::Not(HasSubstr(secret_looking))) << what;
    const auto got = vault_get("llm/LLM_API_KEY");
    ASSERT_FALSE(got) << what;
    EXPECT_THAT(got.error(), HasSubstr("platform secret store unavailable: Platform secure storage failure: ")) << what;
    EXPECT_THAT(got.error(), ::testing::Not(HasSubstr(secret_looking))) << what;
  }
}

TEST_F(CredentialsFile, ExistingFileIsUsedWithoutAProbe) {
  ASSERT_TRUE(write_credentials_file(file, key_material(), kGoldenContent));
  choose(/*probe_succeeds=*/true);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(credential_backend_word(), "credentials file");
  const auto state = credentials_file_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->path, file);
  EXPECT_EQ(state->key_material, "0123456789abcdef0123456789abcdef:1000");
  EXPECT_EQ(vault_get("llm/LLM_API_KEY").value(), "sk-1");
  EXPECT_THAT(logged_warnings(), ::testing::ElementsAre("no Secret Service: credentials are kept in " + file.string() +
                                                        ", sealed with this machine's key"));
}

TEST_F(CredentialsFile, AnsweringSecretServiceKeepsItsBackend) {
  choose(/*probe_succeeds=*/true);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(credentials_file_state(), std::nullopt);
  EXPECT_EQ(credential_backend_word(), "Secret Service");
  EXPECT_TRUE(logged_warnings().empty());
}

TEST_F(CredentialsFile, WithoutSecretServiceTheFirstWriteCreatesTheFileAndFolder) {
  choose(/*probe_succeeds=*/false);
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "sk-2"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(read_text(file).starts_with(R"({"version":2,"protection":"machine","salt":")"));
  EXPECT_EQ(read_text(file).find('\n'), std::string::npos);
  EXPECT_EQ(vault_get("llm/LLM_API_KEY").value(), "sk-2");
  EXPECT_EQ(read_text(file).find("sk-2"), std::string::npos);
  // The lock file appears once its folder exists, and stays.
  EXPECT_EQ(mode_of(data_dir / "credentials.json.lock"), 0600u);
}

TEST_F(CredentialsFile, ForeignFileIsMovedAsideAndAFreshStoreStarts) {
  ASSERT_TRUE(write_credentials_file(file, "another-machine:1000", kGoldenContent));
  const std::string foreign = read_text(file);
  choose();
  const auto state = credentials_file_state();
  ASSERT_TRUE(state && state->moved_aside);
  const std::string moved = state->moved_aside->filename().string();
  EXPECT_TRUE(std::regex_match(moved, std::regex(R"(credentials\.json\.unreadable-\d{8}T\d{6}Z)"))) << moved;
  EXPECT_EQ(read_text(*state->moved_aside), foreign);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(logged_warnings(), ::testing::Contains("the credentials file was sealed on another machine; moved to " +
                                                     state->moved_aside->string()));
  EXPECT_EQ(vault_get("llm/LLM_API_KEY").value(), std::nullopt);
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "fresh"));
  EXPECT_EQ(load_credentials_map(file, key_material()).value(), (CredentialsMap{{"Tarn Agent", {{"llm/LLM_API_KEY", "fresh"}}}}));
}

TEST_F(CredentialsFile, LegacyPlainFileIsResealedAndStaysReadable) {
  write_private(file, R"({"Tarn Agent":{"llm/LLM_API_KEY":"sk-legacy"},"Other":{"u":"p"}})");
  choose();
  const std::string now = read_text(file);
  EXPECT_TRUE(now.starts_with(R"({"version":2,"protection":"machine",)")) << now;
  EXPECT_EQ(now.find("sk-legacy"), std::string::npos);
  EXPECT_EQ(vault_get("llm/LLM_API_KEY").value(), "sk-legacy");
  EXPECT_EQ(load_credentials_map(file, key_material()).value().at("Other").at("u"), "p");
}

TEST_F(CredentialsFile, NoMachineIdWarnsThatTheFileIsNotBound) {
  fs::remove(machine_id_file);
  choose();
  EXPECT_EQ(credentials_file_state()->key_material, ":1000");
  EXPECT_THAT(logged_warnings(), ::testing::Contains(HasSubstr("not bound to this machine")));
}

TEST_F(CredentialsFile, AFolderAtTheFirstMachineIdPlaceDoesNotStopStartUp) {
  const fs::path folder = dir / "etc-machine-id";
  fs::create_directory(folder);
  BackendChoiceOptions options;
  options.machine_id_paths = {folder, machine_id_file};
  options.uid = 1000;
  options.probe_secret_service = []() -> Status { return fail("no bus in this test"); };
  ASSERT_NO_THROW(choose_credential_backend(data_dir, options));
  ASSERT_TRUE(credentials_file_state());
  EXPECT_EQ(credentials_file_state()->key_material, key_material()) << "the key comes from the second place";
  ASSERT_TRUE(vault_set("llm/LLM_API_KEY", "sk-1"));
  EXPECT_EQ(load_credentials_map(file, key_material()).value(), kGoldenContent);
}

TEST_F(CredentialsFile, FileOpenToOthersIsRefusedByEveryOperationAndLeftAlone) {
  struct Row {
    unsigned mode;
    bool refused;
  };
  const Row rows[] = {{0640, true}, {0604, true}, {0660, true}, {0644, true}, {0600, false}, {0400, false}};
  const std::string text = file.string() + " is open to other users; run chmod 600 on it";
  for (const Row& row : rows) {
    const std::string name = "mode 0" + std::to_string(row.mode >> 6) + std::to_string((row.mode >> 3) & 7) +
                             std::to_string(row.mode & 7);
    testing::reset_credential_backend_choice();
    fs::remove(file);
    ASSERT_TRUE(write_credentials_file(file, key_material(), kGoldenContent)) << name;
    fs::permissions(file, static_cast<fs::perms>(row.mode));
    const std::string before = read_text(file);
    choose();
    const auto got = vault_get("llm/LLM_API_KEY");
    if (!row.refused) {
      EXPECT_EQ(got ? got->value_or("-") : got.error(), "sk-1") << name;
      continue;
    }
    EXPECT_THAT(got ? "accepted" : got.error(),
                HasSubstr("platform secret store unavailable: Couldn't access platform secure storage: " + text))
        << name;
    const auto set = vault_set("llm/LLM_API_KEY", "x");
    EXPECT_THAT(set ? "accepted" : set.error(), HasSubstr(text)) << name;
    const auto removed = vault_delete("llm/LLM_API_KEY");
    EXPECT_THAT(removed ? "accepted" : removed.error(), HasSubstr(text)) << name;
    EXPECT_EQ(read_text(file), before) << name;
    EXPECT_EQ(mode_of(file), row.mode) << name;
  }
}

TEST_F(CredentialsFile, FailedFolderSyncIsReportedAndThePreviousFileStays) {
  const auto backend = make_file_backend(file, key_material());
  ASSERT_TRUE(backend->set({"A", "u"}, "old"));
  const std::string before = read_text(file);
  tarn::testing::set_atomic_write_fault(
      [](tarn::testing::AtomicWriteStep step) { return step == tarn::testing::AtomicWriteStep::sync_folder; });
  const auto set = backend->set({"A", "u"}, "new");
  tarn::testing::set_atomic_write_fault(nullptr);
  ASSERT_FALSE(set) << "a write whose folder sync failed was reported as saved";
  EXPECT_EQ(set.error().kind(), StoreErrorKind::no_storage_access);
  EXPECT_THAT(set.error().text(), HasSubstr("could not sync the folder"));
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(backend->get({"A", "u"}).value(), "old");
  EXPECT_EQ(entries_of(data_dir), (std::vector<std::string>{"credentials.json", "credentials.json.lock"}))
      << "a temporary file was left";
}

TEST_F(CredentialsFile, AHolderThatThrowsPoisonsTheLockForTheNextCaller) {
  const auto backend = make_file_backend(file, key_material());
  ASSERT_TRUE(backend->set({"A", "u"}, "v"));
  try {
    const auto guard = lock_credentials_file(file);
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "Couldn't access platform secure storage: " + std::string(kCredentialsFileLockPoisoned);
  const auto next = lock_credentials_file(file);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), poisoned);
  const auto got = backend->get({"A", "u"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), poisoned);
}

TEST_F(CredentialsFile, UnreachableFolderIsStorageNotAccessible) {
  // A file where the data folder should be: works as root, unlike chmod.
  write_text(data_dir, "not a folder");
  const auto backend = make_file_backend(file, key_material());
  const auto got = backend->get({"Tarn Agent", "k"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StoreErrorKind::no_storage_access);
  const auto set = backend->set({"Tarn Agent", "k"}, "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), StoreErrorKind::no_storage_access);

  const auto no_folder = write_credentials_file("credentials.json", key_material(), {});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), "Couldn't access platform secure storage: the credentials file has no folder");

  const auto broken_random = write_credentials_file(file, key_material(), {}, [](std::size_t) -> Result<std::string> {
    return fail("entropy source gone");
  });
  ASSERT_FALSE(broken_random);
  EXPECT_THAT(broken_random.error().text(), HasSubstr("could not seal the credentials file: entropy source gone"));
}

TEST_F(CredentialsFile, DeletingTheLastUserRemovesItsService) {
  const auto backend = make_file_backend(file, key_material());
  ASSERT_TRUE(backend->set({"A", "u1"}, "1"));
  ASSERT_TRUE(backend->set({"A", "u2"}, "2"));
  ASSERT_TRUE(backend->set({"B", "u"}, "3"));
  ASSERT_TRUE(backend->remove({"B", "u"}));
  ASSERT_TRUE(backend->remove({"A", "u1"}));
  EXPECT_EQ(load_credentials_map(file, key_material()).value(), (CredentialsMap{{"A", {{"u2", "2"}}}}));
  for (const EntryAddress& missing : {EntryAddress{"A", "u1"}, EntryAddress{"B", "u"}}) {
    const auto removed = backend->remove(missing);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), StoreErrorKind::no_entry);
    EXPECT_EQ(backend->get(missing).error().kind(), StoreErrorKind::no_entry);
  }
  EXPECT_EQ(backend->set({"A", "bad"}, std::string("\xff", 1)).error().kind(), StoreErrorKind::bad_encoding);
}

// Every way out of get wipes the decrypted copy: the hook sees each map just
// before it is cleared.
TEST_F(CredentialsFile, GetWipesTheDecryptedCopyOnEveryPath) {
  const auto backend = make_file_backend(file, key_material());
  ASSERT_TRUE(backend->set({"A", "u1"}, "secret-1"));
  struct Row {
    const char* name;
    EntryAddress address;
    bool found;
  };
  const Row rows[] = {
      {"found", {"A", "u1"}, true},
      {"no such user", {"A", "u2"}, false},
      {"no such service", {"B", "u1"}, false},
  };
  for (const auto& row : rows) {
    std::vector<CredentialsMap> wiped;
    testing::set_credentials_wipe_hook([&](const CredentialsMap& content) { wiped.push_back(content); });
    const auto got = backend->get(row.address);
    testing::set_credentials_wipe_hook(nullptr);
    EXPECT_EQ(got.ok(), row.found) << row.name;
    if (!row.found) {
      EXPECT_EQ(got.error().kind(), StoreErrorKind::no_entry) << row.name;
    }
    ASSERT_EQ(wiped.size(), 1u) << row.name;
    EXPECT_EQ(wiped[0], (CredentialsMap{{"A", {{"u1", "secret-1"}}}})) << row.name;
  }
}

TEST_F(CredentialsFile, TheChoiceAnswersWhatWasChosenAndWhy) {
  using Backend = BackendChoice::Backend;
  using Reason = BackendChoice::Reason;
  struct Row {
    const char* name;
    bool file_exists;
    bool probe_succeeds;
    Backend backend;
    Reason reason;
  };
  const Row rows[] = {
      {"Secret Service answers", false, true, Backend::secret_service, Reason::secret_service_answered},
      {"no Secret Service", false, false, Backend::credentials_file, Reason::no_secret_service},
      {"a file is there", true, true, Backend::credentials_file, Reason::file_exists},
  };
  for (const auto& row : rows) {
    testing::reset_credential_backend_choice();
    fs::remove(file);
    if (row.file_exists) {
      ASSERT_TRUE(write_credentials_file(file, key_material(), {})) << row.name;
    }
    BackendChoiceOptions options;
    options.machine_id_paths = {machine_id_file};
    options.uid = 1000;
    options.probe_secret_service = [&]() -> Status { return row.probe_succeeds ? Status(Ok{}) : fail("no bus"); };
    const BackendChoice choice = choose_credential_backend(data_dir, options);
    EXPECT_EQ(choice.backend, row.backend) << row.name;
    EXPECT_EQ(choice.reason, row.reason) << row.name;
    EXPECT_EQ(credentials_file_state().has_value(), row.backend == Backend::credentials_file) << row.name;
  }
}

std::vector<std::string> probe_args(const fs::path& data_dir, const fs::path& machine_id,
                                    std::vector<std::string> ops) {
  std::vector<std::string> args = {CREDFILE_PROBE, data_dir.string(), machine_id.string()};
  args.insert(args.end(), ops.begin(), ops.end());
  return args;
}

TEST_F(CredentialsFile, TwoProcessesAndTheirThreadsLoseNoUpdate) {
  const int per_thread = 15, threads = 4;
  const auto count = std::to_string(per_thread), n = std::to_string(threads);
  // The children's uid is the test's own, so their key material differs from
  // the fixture's 1000: reseal under theirs first.
  const std::string material = machine_key_material({machine_id_file}, ::getuid()).text;
  ASSERT_TRUE(write_credentials_file(file, material, {}));
  testing::Child a(probe_args(data_dir, machine_id_file, {"write-users", "a", count, n}));
  testing::Child b(probe_args(data_dir, machine_id_file, {"write-users", "b", count, n}));
  EXPECT_EQ(a.finish().first, "backend:credentials file probes:0\nok");
  EXPECT_EQ(b.finish().first, "backend:credentials file probes:0\nok");
  const auto content = load_credentials_map(file, material);
  ASSERT_TRUE(content);
  const auto& users = content->at("Tarn Agent");
  EXPECT_EQ(users.size(), 2u * per_thread * threads);
  for (const char* who : {"a", "b"}) {
    for (int t = 0; t < threads; ++t) {
      for (int k = 0; k < per_thread; ++k) {
        const std::string key = std::string(who) + "-" + std::to_string(t) + "-" + std::to_string(k);
        EXPECT_EQ(users.count(key), 1u) << key;
      }
    }
  }
}

TEST_F(CredentialsFile, NoSessionBusMeansTheFileStore) {
  testing::Child child(probe_args(data_dir, machine_id_file, {"set", "llm/LLM_API_KEY", "v", "get", "llm/LLM_API_KEY"}),
                       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(), "DISPLAY"});
  EXPECT_EQ(child.finish().first, "backend:credentials file probes:1\nok\nvalue:v");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(CredentialsFile, KilledTransactionLeavesAJournalThatTheNextRunReplays) {
  const std::string material = machine_key_material({machine_id_file}, ::getuid()).text;
  ASSERT_TRUE(write_credentials_file(file, material, {{"Tarn Agent", {{"llm/LLM_MODEL", "old"}}}}));
  for (int round = 0; round < 2; ++round) {
    {
      testing::Child child(probe_args(data_dir, machine_id_file,
                                      {"hang-in-commit", "llm/LLM_API_KEY=new", "llm/LLM_MODEL=new"}));
      EXPECT_EQ(child.read_line(), "backend:credentials file probes:0");
      ASSERT_EQ(child.read_line(), "journaled") << "round " << round;
      child.kill_hard();
    }
    const auto left = load_credentials_map(file, material);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->at("Tarn Agent").contains(std::string(kTransactionJournalKey))) << "round " << round;
    EXPECT_EQ(left->at("Tarn Agent").at("llm/LLM_API_KEY"), "new") << "round " << round;

    EXPECT_EQ(testing::run_child(probe_args(data_dir, machine_id_file, {"guarded-get", "llm/LLM_MODEL"})),
              "backend:credentials file probes:0\nvalue:old");
    const auto replayed = load_credentials_map(file, material);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->at("Tarn Agent"), (std::map<std::string, std::string>{{"llm/LLM_MODEL", "old"}}));
  }
}

// Two instances on one file: A journals a two-key save and writes the first
// key, then stops; B, already started, does a guarded read (as every start
// does). B waits for A's whole transaction instead of "replaying" it, so the
// group ends whole and A's "ok" is true.
TEST_F(CredentialsFile, AnotherProcessNeverReplaysATransactionStillBeingApplied) {
  const std::string material = machine_key_material({machine_id_file}, ::getuid()).text;
  ASSERT_TRUE(write_credentials_file(file, material, {{"Tarn Agent", {{"llm/LLM_MODEL", "old"}}}}));
  const auto race = testing::read_during_commit(
      [&](std::vector<std::string> ops) { return probe_args(data_dir, machine_id_file, std::move(ops)); },
      "backend:credentials file probes:0", "llm/LLM_API_KEY", "llm/LLM_MODEL");
  EXPECT_EQ(race.reader_first, "waiting:credentials.json.lock") << "the reader did not wait for the writer";
  EXPECT_EQ(race.writer_answer, "ok");
  EXPECT_EQ(race.reader_answer, "value:new");
  const auto content = load_credentials_map(file, material);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->at("Tarn Agent"),
            (std::map<std::string, std::string>{{"llm/LLM_API_KEY", "new"}, {"llm/LLM_MODEL", "new"}}));
}

// The credential-store lock holds the file's locks for its whole length:
// another thread's file operation waits for them, and its guarded work for
// the store lock itself, each within the same bound, and each is then told
// that this program itself is using the store (unlocking the keyring would
// not help, so no hint on it follows).
TEST_F(CredentialsFile, AnotherThreadWaitsForTheStoreLockWithinTheBound) {
  choose();
  ASSERT_TRUE(vault_set("llm/LLM_MODEL", "m"));
  testing::set_credentials_lock_wait(std::chrono::milliseconds(300));
  const std::string in_use = "platform secret store unavailable: Couldn't access platform secure storage: " +
                             std::string(kCredentialsStoreInUse) + ".";
  std::future<Result<std::optional<std::string>>> plain;
  std::future<Result<std::optional<std::string>, VaultError>> guarded;
  {
    auto held = credential_store_lock().acquire();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(vault_get("llm/LLM_MODEL").value(), std::optional<std::string>("m")) << "the holder re-enters";
    plain = std::async(std::launch::async, [] { return vault_get("llm/LLM_MODEL"); });
    guarded = std::async(std::launch::async, [] { return guarded_vault_get("llm/LLM_MODEL"); });
    EXPECT_EQ(plain.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer while held";
    EXPECT_EQ(guarded.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no guarded answer while held";
  }
  const auto got = plain.get();
  EXPECT_EQ(got ? "read" : got.error(), in_use);
  const auto guarded_got = guarded.get();
  EXPECT_EQ(guarded_got ? "read" : guarded_got.error().text, in_use);
  EXPECT_EQ(vault_get("llm/LLM_MODEL").value(), std::optional<std::string>("m")) << "once it is released";
  EXPECT_EQ(guarded_vault_get("llm/LLM_MODEL").value(), std::optional<std::string>("m")) << "once it is released";
}

// A holder that never lets go (stopped, or on a hung network file system)
// costs each operation one bounded wait, then the storage-access answer
// naming the lock file; once it is gone everything works again.
TEST_F(CredentialsFile, AHeldLockFailsEachOperationAfterABoundedWait) {
  const std::string material = machine_key_material({machine_id_file}, ::getuid()).text;
  ASSERT_TRUE(write_credentials_file(file, material, {{"Tarn Agent", {{"llm/LLM_MODEL", "m"}}}}));
  const fs::path lock = data_dir / "credentials.json.lock";
  const std::string busy =
      "platform secret store unavailable: Couldn't access platform secure storage: " + lock.string() +
      std::string(kCredentialsLockBusy) + ".";
  {
    testing::Child holder({"flock", "-F", lock.string(), "sh", "-c", "echo held; exec sleep 600"});
    ASSERT_EQ(holder.read_line(), "held");
    const auto start = std::chrono::steady_clock::now();
    const auto [out, code] =
        testing::Child(probe_args(data_dir, machine_id_file,
                                  {"--lock-wait-ms=300", "get", "llm/LLM_MODEL", "guarded-get", "llm/LLM_MODEL",
                                   "set", "llm/LLM_MODEL", "n"}))
            .finish();
    // Four waits of 0.3 s: far below this unless a wait is unbounded.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= out.size();) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    // Start-up's look at the file gives up quietly; each operation answers.
    const std::string waiting = "waiting:credentials.json.lock";
    const std::vector<std::string> expected = {waiting, "backend:credentials file probes:0",
                                               waiting, "error:" + busy,
                                               waiting, "error:vault operation failed: " + busy,
                                               waiting, "error:" + busy};
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Whole lines: the answer tells to retry, and nothing about unlocking.
      EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(testing::run_child(probe_args(data_dir, machine_id_file, {"--lock-wait-ms=300", "get", "llm/LLM_MODEL"})),
            "backend:credentials file probes:0\nvalue:m");
}

// Start-up runs on the main thread: a store that another process, or
// another thread of this one, holds is left alone at once rather than waited
// for, and without a word. Nothing is read or resealed without the locks: a
// legacy file stays as it is until a start that finds the store free.
TEST_F(CredentialsFile, StartUpLeavesAHeldStoreAloneWithoutWaiting) {
  const fs::path lock = data_dir / "credentials.json.lock";
  const std::string legacy = R"({"Tarn Agent":{"llm/LLM_API_KEY":"sk-legacy"}})";
  // Each holds the store until the answered function is called.
  struct Row {
    const char* holder;
    std::function<std::function<void()>()> hold;
  };
  const Row rows[] = {
      {"another process",
       [&] {
         auto child = std::make_shared<testing::Child>(
             std::vector<std::string>{"flock", "-F", lock.string(), "sh", "-c", "echo held; exec sleep 600"});
         EXPECT_EQ(child->read_line(), "held");
         return std::function<void()>([child] { child->kill_hard(); });
       }},
      {"another thread of this process",
       [&] {
         auto held = std::make_shared<std::promise<bool>>();
         auto release = std::make_shared<std::promise<void>>();
         auto thread = std::make_shared<std::thread>([this, held, gate = release->get_future()] {
           const auto guard = lock_credentials_file(file);
           held->set_value(guard.ok());
           gate.wait();
         });
         EXPECT_TRUE(held->get_future().get());
         return std::function<void()>([release, thread] {
           release->set_value();
           thread->join();
         });
       }},
  };
  const std::string announced =
      "no Secret Service: credentials are kept in " + file.string() + ", sealed with this machine's key";
  for (const Row& row : rows) {
    testing::reset_credential_backend_choice();
    forget_warnings();
    write_private(file, legacy);
    // Far beyond the check below: a start-up that waits at all is seen.
    testing::set_credentials_lock_wait(std::chrono::minutes(10));
    const auto release = row.hold();
    auto started = std::async(std::launch::async, [this] { choose(); });
    // Well inside the test's own time-out for both rows, so that a start-up
    // that waits fails here with its row named.
    const bool answered = started.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    release();
    started.get();
    testing::set_credentials_lock_wait(kCredentialsLockWait);
    EXPECT_TRUE(answered) << row.holder << ": start-up waited for the held store";
    EXPECT_EQ(read_text(file), legacy) << row.holder;
    EXPECT_THAT(logged_warnings(), ::testing::ElementsAre(announced)) << row.holder;
    ASSERT_TRUE(credentials_file_state()) << row.holder;
    const auto got = vault_get("llm/LLM_API_KEY");
    EXPECT_EQ(got ? got->value_or("-") : got.error(), "sk-legacy") << row.holder;
  }
  testing::reset_credential_backend_choice();
  choose();
  EXPECT_TRUE(read_text(file).starts_with(R"({"version":2,"protection":"machine",)")) << "a free store is sealed";
}

// A file system that gives no lock (no lock service on a network home,
// locks not supported; read-only or not ours, where the lock file is still
// to be made): the credentials file still refuses every operation, since
// another instance could lose its updates, and stays as it was.
TEST_F(CredentialsFile, ALockFileTheSystemWillNotLockRefusesEveryOperation) {
  ASSERT_TRUE(write_credentials_file(file, key_material(), kGoldenContent));
  choose();
  forget_warnings();
  const std::string before = read_text(file);
  const fs::path lock = data_dir / "credentials.json.lock";
  const std::pair<LockFileStep, int> faults[] = {
      {LockFileStep::lock, ENOLCK},
      {LockFileStep::lock, EOPNOTSUPP},
      {LockFileStep::create, EROFS},
      {LockFileStep::create, EACCES},
  };
  for (const auto& [step, error] : faults) {
    const std::string refused = lock.string() + std::string(kCredentialsLockNotTaken) + std::strerror(error);
    if (step == LockFileStep::create) fs::remove(lock);
    testing::set_lock_file_fault(step, error);
    const auto got = vault_get("llm/LLM_API_KEY");
    const auto set = vault_set("llm/LLM_API_KEY", "changed");
    const auto guarded = guarded_vault_get("llm/LLM_API_KEY");
    const auto transaction = vault_transaction_set("llm/LLM_MODEL", "m");
    testing::set_lock_file_fault(LockFileStep::none, 0);
    EXPECT_THAT(got ? "read" : got.error(), HasSubstr(refused));
    EXPECT_THAT(set ? "written" : set.error(), HasSubstr(refused));
    EXPECT_THAT(guarded ? "read" : guarded.error().text, HasSubstr(refused));
    EXPECT_THAT(transaction ? "written" : transaction.error(), HasSubstr(refused));
    EXPECT_EQ(read_text(file), before) << refused;
  }
  EXPECT_TRUE(logged_warnings().empty()) << "the file store never goes on without its lock";
  const auto got = vault_get("llm/LLM_API_KEY");
  EXPECT_EQ(got ? got->value_or("-") : got.error(), "sk-1");
}

// Whether something is at `path` (false also where the path is too long to
// look at, which std::filesystem::exists would throw on).
bool there(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a lock file that exists is locked by an open file other than the
// caller's (flock locks of two opens conflict even in one process).
bool held_elsewhere(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops a lock taken here
  return held;
}

// A lock file this user may not open for writing (EACCES: mode 0400; EROFS:
// a read-only file system; EPERM: an immutable file; ETXTBSY: a file being
// run) is opened read-only and locked; any other
// failure of the open for writing refuses the operation with its reason.
TEST_F(CredentialsFile, ALockFileThatCannotBeOpenedForWritingIsLockedReadOnly) {
  struct Row {
    int error;
    bool locks;
  };
  const Row rows[] = {{EACCES, true}, {EROFS, true}, {EPERM, true}, {ETXTBSY, true}, {EIO, false}, {ENOSPC, false}};
  const fs::path lock = data_dir / "credentials.json.lock";
  fs::create_directories(data_dir);
  fs::permissions(data_dir, fs::perms(0700));
  for (const Row& row : rows) {
    const std::string name = std::strerror(row.error);
    write_text(lock, "");
    testing::set_lock_file_write_fault(row.error);
    {
      auto guard = lock_credentials_file(file);
      EXPECT_EQ(guard.ok(), row.locks) << name;
      if (guard) {
        EXPECT_TRUE(held_elsewhere(lock)) << name << ": the lock file is not locked while held";
      } else {
        EXPECT_THAT(guard.error().text(), HasSubstr(lock.string() + std::string(kCredentialsLockNotTaken) + name))
            << name;
      }
    }
    testing::set_lock_file_write_fault(0);
    EXPECT_FALSE(held_elsewhere(lock)) << name;
  }
}

// With the Secret Service and a data folder that gives no lock file (here
// creating one is refused with EACCES, as in a folder of mode 0500), the
// credential-store lock takes a lock file in a folder of the program's own
// in the user's runtime folder instead, when the runtime folder is there
// and no other account may change it or a folder above it. The runtime
// folder itself is never made nor narrowed. Only where it gives none either
// does the process lock alone keep the store, said once in the log; a lock
// file there that another instance holds, or that is not a regular file of
// this user, refuses as in the data folder.
TEST_F(CredentialsFile, WithoutALockFileInTheDataFolderTheRuntimeFolderHoldsTheStore) {
  enum class Runtime { present, missing, relative, in_a_folder_others_write, held, a_folder_at_the_lock, too_long };
  struct Row {
    const char* name;
    Runtime runtime;
    unsigned mode;  // of the runtime folder
    enum { runtime_lock, process_lock_alone, refused } outcome;
    // The data folder lies in a folder others may write: not a folder
    // without locks but one refused, which the runtime folder never stands in for.
    bool data_folder_refused = false;
  };
  const Row rows[] = {
      {"a private runtime folder", Runtime::present, 0700, Row::runtime_lock},
      {"a runtime folder others may read", Runtime::present, 0755, Row::runtime_lock},
      {"a runtime folder others may write", Runtime::present, 0777, Row::process_lock_alone},
      {"no runtime folder", Runtime::missing, 0700, Row::process_lock_alone},
      {"a relative runtime folder", Runtime::relative, 0700, Row::process_lock_alone},
      {"a runtime folder in a folder others may write", Runtime::in_a_folder_others_write, 0700,
       Row::process_lock_alone},
      // The lock file's path is longer than the system takes (ENAMETOOLONG):
      // no lock there, as before the runtime folder held any.
      {"a runtime folder whose lock file's path is too long", Runtime::too_long, 0700, Row::process_lock_alone},
      {"a runtime lock held by another instance", Runtime::held, 0700, Row::refused},
      {"a folder at the runtime lock's name", Runtime::a_folder_at_the_lock, 0700, Row::refused},
      {"a data folder others may change", Runtime::present, 0700, Row::refused, true},
  };
  const fs::path home = data_dir;
  for (const Row& row : rows) {
    testing::reset_credential_backend_choice();
    forget_warnings();
    fs::remove_all(dir / "run");
    fs::remove_all(dir / "open");
    fs::remove_all(dir / "shared");
    data_dir = row.data_folder_refused ? dir / "shared" / "data" : home;
    const fs::path data_lock = data_dir / "credential-store.lock";
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    fs::permissions(data_dir, fs::perms(0700));
    fs::path runtime = dir / "run";
    if (row.runtime == Runtime::in_a_folder_others_write) {
      fs::create_directories(dir / "open");
      fs::permissions(dir / "open", fs::perms(0777));
      runtime = dir / "open" / "run";
    }
    if (row.runtime == Runtime::too_long) {
      // Its own folder fits the system's path limit; the lock file in it does not.
      const std::size_t target = PATH_MAX - 16 - std::string_view(kRuntimeStoreLockFolder).size();
      while (runtime.string().size() < target) {
        runtime /= std::string(std::min<std::size_t>(200, target - runtime.string().size() - 1), 'r');
      }
    }
    if (row.runtime != Runtime::missing) {
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms(row.mode));
    }
    const fs::path runtime_lock = runtime / kRuntimeStoreLockFolder / "credential-store.lock";
    if (row.runtime == Runtime::a_folder_at_the_lock) fs::create_directories(runtime_lock);
    std::optional<UniqueFd> holder;
    if (row.runtime == Runtime::held) {
      write_text(runtime_lock, "");
      holder.emplace(::open(runtime_lock.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0) << row.name;
      testing::set_credentials_lock_wait(std::chrono::milliseconds(50));
    }
    tarn::testing::ScopedEnv env;
    // A relative path that leads to the private folder from here.
    env.set("XDG_RUNTIME_DIR", row.runtime == Runtime::relative ? fs::relative(runtime).string() : runtime.string());
    choose(true);
    if (row.data_folder_refused) fs::permissions(dir / "shared", fs::perms(0777));
    testing::set_lock_file_fault(LockFileStep::create, EACCES, data_dir);
    {
      auto held = credential_store_lock().acquire();
      testing::set_lock_file_fault(LockFileStep::none, 0);
      testing::set_credentials_lock_wait(kCredentialsLockWait);
      switch (row.outcome) {
        case Row::runtime_lock:
          EXPECT_TRUE(held) << row.name << ": " << (held ? "" : held.error());
          EXPECT_TRUE(held_elsewhere(runtime_lock)) << row.name << ": the runtime lock is not held";
          EXPECT_EQ(mode_of(runtime_lock), 0600u) << row.name;
          EXPECT_TRUE(logged_warnings().empty()) << row.name;
          break;
        case Row::process_lock_alone:
          EXPECT_TRUE(held) << row.name << ": " << (held ? "" : held.error());
          EXPECT_FALSE(there(runtime_lock)) << row.name;
          // The line names the runtime folder too, where one was named, and why
          // it gave no lock.
          {
            const std::string lock_line =
                data_lock.string() + std::string(kStoreLockUnavailable) + std::strerror(EACCES);
            const ::testing::Matcher<std::string> line =
                row.runtime == Runtime::relative
                    ? ::testing::Matcher<std::string>(::testing::StrEq(lock_line))
                    : ::testing::Matcher<std::string>(::testing::StartsWith(
                          lock_line + std::string(kRuntimeStoreLockNone) + runtime.string() +
                          std::string(kRuntimeStoreLockNoneWhy)));
            EXPECT_THAT(logged_warnings(), ::testing::ElementsAre(line)) << row.name;
          }
          break;
        case Row::refused:
          EXPECT_FALSE(held) << row.name << ": went ahead";
          EXPECT_THAT(held ? "(held)" : held.error(),
                      HasSubstr(row.data_folder_refused ? data_dir.string() + std::string(kNotPrivateFolder)
                                                        : runtime_lock.string()))
              << row.name;
          if (row.data_folder_refused) {
            EXPECT_FALSE(fs::exists(runtime_lock)) << row.name << ": the runtime lock was made";
          }
          break;
      }
    }
    EXPECT_FALSE(fs::exists(data_lock)) << row.name;
    if (row.runtime == Runtime::missing) {
      EXPECT_FALSE(fs::exists(runtime)) << row.name << ": the runtime folder was made";
    } else {
      EXPECT_EQ(mode_of(runtime), row.mode) << row.name << ": the runtime folder's mode was changed";
    }
  }
  data_dir = home;
}

// A transaction marks its thread as the holder of the file's locks, so that
// the file operations inside it re-enter them. Once it has ended, the
// thread's next transaction and its next plain operation each take the
// locks again: while they read the file, the lock file is held.
TEST_F(CredentialsFile, AnEndedStoreLockLeavesItsThreadLockingAsBefore) {
  choose();
  ASSERT_TRUE(vault_transaction_set("llm/LLM_MODEL", "first"));
  std::vector<std::string> seen;
  testing::set_credentials_wipe_hook([&](const CredentialsMap&) {
    seen.emplace_back(held_elsewhere(data_dir / "credentials.json.lock") ? "held" : "free");
  });
  const auto transaction = vault_transaction_set("llm/LLM_MODEL", "second");
  const std::size_t in_transaction = seen.size();
  const auto plain = vault_set("llm/LLM_API_KEY", "k");
  testing::set_credentials_wipe_hook(nullptr);
  EXPECT_TRUE(transaction) << transaction.error();
  EXPECT_TRUE(plain) << plain.error();
  EXPECT_GT(in_transaction, 0u);
  EXPECT_GT(seen.size(), in_transaction);
  EXPECT_THAT(seen, ::testing::Each(std::string("held")));
  EXPECT_EQ(load_credentials_map(file, key_material()).value().at("Tarn Agent").at("llm/LLM_MODEL"), "second");
}

}  // namespace
}  // namespace tarn::secrets

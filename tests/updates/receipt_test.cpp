// The release receipt: its signature in the minisign format (our own files
// and those of Debian's minisign program), the reader's two forms and its
// limits, and the acceptance rules.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"
#include "updates/minisign.hpp"
#include "updates/receipt.hpp"
#include "updates/receipt_fixture.hpp"
#include "updates/signer.hpp"
#include "util/encoding.hpp"

namespace tarn::updates {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::good_receipt;
using test::SignKind;
using test::SignOptions;
using test::TestSigner;

// The answer of verify_update_receipt as one comparable text.
std::string outcome(const Result<Receipt>& verified) { return verified ? "ok" : verified.error(); }

// Wraps the two texts in the only members verify_update_receipt reads here, so each row changes
// exactly one input.
json description_of(const std::string& receipt, const std::string& signature) {
  return json{{"receipt", receipt}, {"receipt_signature", signature}};
}

// Replaces the trusted comment line of a signature file.
std::string with_trusted_comment(std::string file, const std::string& comment) {
  // Searching from the first line feed skips the untrusted comment line, so only the second-line
  // marker is found; the replacement stops before the line feed, keeping the global signature on
  // its own line.
  const auto start = file.find("trusted comment: ", file.find('\n'));
  const auto end = file.find('\n', start);
  return file.replace(start, end - start, "trusted comment: " + comment);
}

// A receipt text padded with an unknown member to exactly `size` bytes.
std::string receipt_of_size(std::size_t size) {
  // The padded text works only when size is at least the length of the receipt with an empty pad;
  // a smaller size would underflow size - base.
  ordered_json receipt = good_receipt();
  receipt["pad"] = "";
  const std::size_t base = receipt.dump().size();
  // 'x' needs no JSON escaping, so each pad character adds exactly one byte: if the empty-pad dump
  // is 300 bytes, size 16384 gives 16084 x's and a dump of exactly 16384 bytes.
  receipt["pad"] = std::string(size - base, 'x');
  return receipt.dump();
}

TEST(ReceiptSignature, Table) {
  const TestSigner signer;
  const TestSigner other;
  const std::string receipt = good_receipt().dump();
  const std::string key = signer.key_text();
  std::string changed = receipt;
  // Only the first "linux" in platform changes; every signature in the rows is over the unchanged
  // text, so verification must fail on one byte.
  changed[changed.find("linux")] = 'L';
  // A space after the opening brace leaves the JSON value equal but the bytes different, which
  // shows the signature covers the exact text and not a reparsed form.
  const std::string spaced = receipt.substr(0, 1) + " " + receipt.substr(1);
  // The largest accepted receipt, signed over itself in its row, must still verify.
  const std::string big_receipt = receipt_of_size(kMaxReceiptBytes);
  ASSERT_EQ(big_receipt.size(), kMaxReceiptBytes);
  const std::string too_big = receipt_of_size(kMaxReceiptBytes + 1);
  // Bytes 0xff and 0xfe never occur in UTF-8, so this decodes as base64 but fails the text check;
  // it serves as both a bad key and a bad signature.
  const std::string not_utf8 = base64_encode(std::string("untrusted comment: x\n\xff\xfe\n"));
  const std::string not_a_key = base64_encode("untrusted comment: nothing here\n");
  const std::string not_a_signature = base64_encode("untrusted comment: nothing here\n");
  // Pads a valid base64 key text beyond the bound with trailing white space,
  // which decoding alone would trim away.
  const std::string long_key = key + std::string(kMaxSignedTextBytes + 1 - key.size(), ' ');
  // Flipping every bit of the first byte guarantees an id different from the key's own, so only
  // the id check can reject it.
  auto foreign_id = signer.key_id();
  foreign_id[0] ^= 0xff;

  // One case of the signature check: the texts handed in and the exact outcome text expected ("ok"
  // or an error constant).
  struct Row {
    std::string name;
    std::string receipt;  // what the description carries; the signatures are over the good one
    std::string signature;
    std::string key;
    std::string expected;
  };
  // Cases are ordered from success through mismatched bytes, kinds, ids and keys to encoding,
  // shape and size limits; the last row shows the receipt size check runs before the signature is
  // even decoded.
  const std::vector<Row> rows = {
      {"valid", receipt, signer.signature_text(receipt), key, "ok"},
      {"valid with white space around both texts", receipt, "\n " + signer.signature_text(receipt) + " \n",
       " " + key + "\n", "ok"},
      {"one changed byte", changed, signer.signature_text(receipt), key, std::string(kSignatureDidNotVerify)},
      {"added white space in the receipt", spaced, signer.signature_text(receipt), key,
       std::string(kSignatureDidNotVerify)},
      {"legacy kind with the right key", receipt,
       signer.signature_text(receipt, SignOptions{.kind = SignKind::legacy}), key, std::string(kSignatureDidNotVerify)},
      {"another key id", receipt, signer.signature_text(receipt, SignOptions{.key_id = foreign_id}), key,
       std::string(kSignatureDidNotVerify)},
      {"another key", receipt, other.signature_text(receipt, SignOptions{.key_id = signer.key_id()}), key,
       std::string(kSignatureDidNotVerify)},
      {"edited trusted comment", receipt,
       base64_encode(with_trusted_comment(signer.signature_file(receipt), "timestamp:1\tfile:other.json")), key,
       std::string(kSignatureDidNotVerify)},
      {"signature not base64", receipt, "not*base64", key, std::string(kInvalidSignatureEncoding)},
      {"signature not UTF-8", receipt, not_utf8, key, std::string(kInvalidSignatureEncoding)},
      {"key not base64", receipt, signer.signature_text(receipt), "%%%%", std::string(kInvalidSignatureEncoding)},
      {"key not UTF-8", receipt, signer.signature_text(receipt), not_utf8, std::string(kInvalidSignatureEncoding)},
      {"key text not a key", receipt, signer.signature_text(receipt), not_a_key,
       std::string(kInvalidVerificationKey)},
      {"signature text not a signature", receipt, not_a_signature, key, std::string(kInvalidSignature)},
      {"key text over 16,384 bytes", receipt, signer.signature_text(receipt), long_key,
       std::string(kInvalidSignature)},
      {"signature text over 16,384 bytes", receipt,
       signer.signature_text(receipt) + std::string(kMaxSignedTextBytes, ' '), key, std::string(kInvalidSignature)},
      {"receipt of 16,384 bytes", big_receipt, signer.signature_text(big_receipt), key, "ok"},
      {"receipt of 16,385 bytes, never looking at the signature", too_big, "not*base64", key,
       std::string(kNoReceipt)},
  };
  // Every row uses the same verification path as a real release description, with the key passed
  // separately.
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(verify_update_receipt(description_of(row.receipt, row.signature), row.key)), row.expected)
        << row.name;
  }
}

// Checks the description members in the order verify_update_receipt reports them, then the fields
// of a successful result.
TEST(ReceiptSignature, MembersOfTheDescription) {
  const TestSigner signer;
  // Unterminated JSON that can still be signed, to show parsing comes after signature
  // verification.
  const std::string malformed = R"({"schema": 1,)";
  const std::string receipt = good_receipt().dump();
  struct Row {
    std::string name;
    json description;
    std::string expected;
  };
  // The second row expects kNoReceiptSignature although its receipt is malformed, so the signature
  // member is looked up before the receipt is parsed; a receipt given as an object rather than a
  // string counts as no receipt.
  const std::vector<Row> rows = {
      {"not an object", json::array({receipt}), std::string(kNoReceipt)},
      {"no receipt", json{{"receipt_signature", signer.signature_text(receipt)}}, std::string(kNoReceipt)},
      {"receipt not a text", json{{"receipt", good_receipt()}, {"receipt_signature", signer.signature_text(receipt)}},
       std::string(kNoReceipt)},
      {"no signature beside a malformed receipt", json{{"receipt", malformed}}, std::string(kNoReceiptSignature)},
      {"signature not a text", json{{"receipt", receipt}, {"receipt_signature", 7}}, std::string(kNoReceiptSignature)},
      {"malformed receipt with a valid signature", description_of(malformed, signer.signature_text(malformed)),
       std::string(kInvalidReceipt)},
      {"signed receipt that failed acceptance",
       [&] {
         // Clearing accepted with beta left false fails acceptance; the text is re-signed so only
         // the rule can reject it.
         ordered_json r = good_receipt();
         r["accepted"] = false;
         return description_of(r.dump(), signer.signature_text(r.dump()));
       }(),
       std::string(kNotAccepted)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(verify_update_receipt(row.description, signer.key_text())), row.expected) << row.name;
  }
  // A good signed receipt yields the fields set by good_receipt's defaults.
  const auto verified = verify_update_receipt(description_of(receipt, signer.signature_text(receipt)), signer.key_text());
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->version, "0.3.0");
  EXPECT_EQ(verified->build, 21u);
  EXPECT_EQ(verified->package, PackageKind::deb);
  EXPECT_EQ(verified->artifact, "tarn-agent_0.3.0_amd64.deb");
}

// ---- the reader ----

std::string array_form(std::size_t count) {
  // ordered_json keeps insertion order, so the array holds the receipt's values in fixture order,
  // ending with beta.
  ordered_json values = ordered_json::array();
  const ordered_json receipt = good_receipt();
  // The fixture has 12 members: 11 drops beta, 13 appends a false, and 10 loses
  // acceptance_receipt_sha256 too.
  for (const auto& [key, value] : receipt.items()) values.push_back(value);
  while (values.size() > count) values.erase(values.size() - 1);
  while (values.size() < count) values.push_back(false);
  // Gives the positional form of the receipt that read_receipt accepts beside the object form.
  return values.dump();
}

// Gives a receipt text differing from the fixture by one edit, keeping member order.
std::string edited(const std::function<void(ordered_json&)>& edit) {
  ordered_json r = good_receipt();
  edit(r);
  return r.dump();
}

// Builds a receipt whose deepest nesting equals depth, counting the receipt object as one level.
std::string nested(std::size_t depth) {
  // The receipt itself is one level; an unknown member adds the rest.
  std::string inner;
  // Example: depth 3 gives inner "[[]]", so the object plus two arrays reach depth 3; the table
  // expects 128 to read and 129 to fail.
  for (std::size_t i = 1; i < depth; ++i) inner += "[";
  for (std::size_t i = 1; i < depth; ++i) inner += "]";
  std::string text = good_receipt().dump();
  // Inserting right after the opening brace makes "deep" the first member, followed by a comma
  // before the original first member.
  text.insert(1, R"("deep":)" + inner + ",");
  return text;
}

// Only whether read_receipt yields a value is checked per row; the values read are compared after
// the table.
TEST(ReceiptReader, Table) {
  struct Row {
    std::string name;
    std::string text;
    bool reads;
  };
  const std::string good = good_receipt().dump();
  // Rows cover both forms and array lengths, duplicate members, number types and ranges, nesting
  // depth, package forms, and trailing text versus trailing white space.
  const std::vector<Row> rows = {
      {"object form", good, true},
      {"array of 12", array_form(12), true},
      {"array of 11 (no beta)", array_form(11), true},
      {"array of 13", array_form(13), false},
      {"array of 10", array_form(10), false},
      {"build twice", R"({"build":5,)" + good.substr(1), false},
      {"an extra notes member", edited([](ordered_json& r) { r["notes"] = {{"any", json::array({1, 2})}}; }), true},
      {"beta absent", edited([](ordered_json& r) { r.erase("beta"); }), true},
      {"version absent", edited([](ordered_json& r) { r.erase("version"); }), false},
      {"build 1.0", edited([](ordered_json& r) { r["build"] = 1.0; }), false},
      {"build 1e0", [&] { std::string t = good; t.replace(t.find("\"build\":21"), 10, "\"build\":1e0"); return t; }(),
       false},
      {"build -1", edited([](ordered_json& r) { r["build"] = -1; }), false},
      {"schema 256", edited([](ordered_json& r) { r["schema"] = 256; }), false},
      {"bytes past 64 bits", [&] { std::string t = good; t.replace(t.find("\"bytes\":1024"), 12, "\"bytes\":18446744073709551616"); return t; }(),
       false},
      {"nesting 128", nested(128), true},
      {"nesting 129", nested(129), false},
      {"package object form", edited([](ordered_json& r) { r["package"] = {{"appimage", nullptr}}; }), true},
      {"package object with a value", edited([](ordered_json& r) { r["package"] = {{"deb", 1}}; }), false},
      {"package unknown", edited([](ordered_json& r) { r["package"] = "rpm"; }), false},
      {"text after the document", good + " x", false},
      {"white space after the document", good + " \n", true},
      {"accepted a text", edited([](ordered_json& r) { r["accepted"] = "true"; }), false},
  };
  // has_value separates reading from acceptance; rules such as accepted versus beta are tested in
  // ReceiptAcceptance.
  for (const Row& row : rows) {
    EXPECT_EQ(read_receipt(row.text).has_value(), row.reads) << row.name;
  }
  // An array of 11 lacks beta, which reads as false.
  const auto short_array = read_receipt(array_form(11));
  ASSERT_TRUE(short_array) << "array of 11";
  EXPECT_FALSE(short_array->beta) << "array of 11";
  // The fixture's beta is false, so a missing beta and an explicit false must give equal receipts.
  EXPECT_EQ(*short_array, *read_receipt(good)) << "both forms read alike";
  // A package written as an object with one null-valued member reads as that package kind.
  const auto object_package = read_receipt(edited([](ordered_json& r) { r["package"] = {{"appimage", nullptr}}; }));
  ASSERT_TRUE(object_package);
  EXPECT_EQ(object_package->package, PackageKind::appimage);
}

// Each edited receipt must still read; only passes_acceptance decides the expected result.
TEST(ReceiptAcceptance, Table) {
  struct Row {
    std::string name;
    std::function<void(ordered_json&)> edit;
    bool passes;
  };
  // A receipt passes if it is accepted or beta, with an absent beta treated as false; bytes must
  // be between 1 and 2^31, digests 64 hex digits in either case, and artifact a non-empty name
  // without slashes, backslashes or line feeds.
  const std::vector<Row> rows = {
      {"accepted, not beta", [](ordered_json&) {}, true},
      {"not accepted, beta", [](ordered_json& r) { r["accepted"] = false; r["beta"] = true; }, true},
      {"accepted and beta", [](ordered_json& r) { r["beta"] = true; }, true},
      {"neither", [](ordered_json& r) { r["accepted"] = false; }, false},
      {"not accepted, beta absent", [](ordered_json& r) { r["accepted"] = false; r.erase("beta"); }, false},
      {"schema 2", [](ordered_json& r) { r["schema"] = 2; }, false},
      {"build 0", [](ordered_json& r) { r["build"] = 0; }, false},
      {"bytes 0", [](ordered_json& r) { r["bytes"] = 0; }, false},
      {"bytes 2^31", [](ordered_json& r) { r["bytes"] = 2147483648ull; }, true},
      {"bytes 2^31 + 1", [](ordered_json& r) { r["bytes"] = 2147483649ull; }, false},
      {"upper-case sha256", [](ordered_json& r) { r["sha256"] = std::string(64, 'F'); }, true},
      {"sha256 of 63 digits", [](ordered_json& r) { r["sha256"] = std::string(63, 'a'); }, false},
      {"sha256 of 65 digits", [](ordered_json& r) { r["sha256"] = std::string(65, 'a'); }, false},
      {"sha256 not hex", [](ordered_json& r) { r["sha256"] = std::string(63, 'a') + "g"; }, false},
      {"acceptance digest of 63", [](ordered_json& r) { r["acceptance_receipt_sha256"] = std::string(63, 'a'); }, false},
      {"source commit of 41", [](ordered_json& r) { r["source_commit"] = std::string(41, 'a'); }, false},
      {"artifact with a backslash", [](ordered_json& r) { r["artifact"] = "tarn\\agent.deb"; }, false},
      {"artifact with a slash", [](ordered_json& r) { r["artifact"] = "x/tarn.deb"; }, false},
      {"artifact with a line feed", [](ordered_json& r) { r["artifact"] = "tarn\n.deb"; }, false},
      {"artifact empty", [](ordered_json& r) { r["artifact"] = ""; }, false},
      {"artifact with spaces", [](ordered_json& r) { r["artifact"] = "tarn agent 0.3.0.deb"; }, true},
  };
  // The ASSERT keeps a reader rejection from being mistaken for an acceptance failure.
  for (const Row& row : rows) {
    ordered_json r = good_receipt();
    row.edit(r);
    const auto read = read_receipt(r.dump());
    ASSERT_TRUE(read) << row.name;
    EXPECT_EQ(passes_acceptance(*read), row.passes) << row.name;
  }
}

// ---- Debian's minisign program ----

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Reads in binary mode, so the texts given to base64 are the program's exact file bytes.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is flushed and closed at the end of the statement, before any later command
// reads the file.
void write_text_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Runs the minisign program in a shell; SetUp stops each test if the program cannot run.
class MinisignProgram : public ::testing::Test {
 protected:
  // std::system returns nonzero when the command fails or is not found, so both cases stop the
  // test here.
  void SetUp() override {
    ASSERT_EQ(run("minisign -v"), 0) << "Debian's minisign is needed (scripts/debian-packages.txt)";
  }
  // Each test writes its keys, messages and signatures under dir_.path().
  testing::TempDir dir_;
};

// Shows that files made by TestSigner follow the format the minisign program checks, so the unit
// tables above use realistic signatures.
TEST_F(MinisignProgram, VerifiesWhatOurTestSignerMade) {
  const TestSigner signer;
  const std::string receipt = good_receipt().dump();
  write_text_file(dir_.path() / "receipt.json", receipt);
  write_text_file(dir_.path() / "key.pub", signer.public_key_file());
  write_text_file(dir_.path() / "receipt.minisig", signer.signature_file(receipt));
  write_text_file(dir_.path() / "legacy.minisig", signer.signature_file(receipt, SignOptions{.kind = SignKind::legacy}));
  // The command lacks only the signature path and its closing quote; each check appends them.
  const std::string base = "minisign -V -p '" + (dir_.path() / "key.pub").string() + "' -m '" +
                           (dir_.path() / "receipt.json").string() + "' -x '";
  // Without -H the program accepts prehashed signatures.
  EXPECT_EQ(run(base + (dir_.path() / "receipt.minisig").string() + "'"), 0) << "prehashed";
  // The program requires prehashing with -H, as our verifier always does.
  EXPECT_EQ(run(base + (dir_.path() / "receipt.minisig").string() + "' -H"), 0) << "prehashed, required";
  // With -H the program refuses a legacy signature, matching the verifier's refusal in the
  // signature table.
  EXPECT_NE(run(base + (dir_.path() / "legacy.minisig").string() + "' -H"), 0) << "legacy refused with -H";
  // Adding one space to the message file makes the same signature fail, which shows the program
  // checks the message bytes.
  write_text_file(dir_.path() / "receipt.json", receipt + " ");
  // Exit status alone decides each check, since run discards all output.
  EXPECT_NE(run(base + (dir_.path() / "receipt.minisig").string() + "'"), 0) << "changed message";
}

// Turns the direction around: keys and signatures made by the program itself must pass or fail in
// verify_receipt_signature.
TEST_F(MinisignProgram, ItsSignaturesVerifyHereAndItsLegacyOnesAreRefused) {
  const auto pub = dir_.path() / "key.pub";
  const auto sec = dir_.path() / "key.sec";
  const auto message = dir_.path() / "receipt.json";
  const std::string receipt = good_receipt().dump();
  write_text_file(message, receipt);
  // Creates a fresh key pair in the temporary folder for this test only.
  ASSERT_EQ(run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'"), 0);
  // -t sets the trusted comment, which the global signature covers.
  ASSERT_EQ(run("minisign -S -s '" + sec.string() + "' -m '" + message.string() + "' -x '" +
                (dir_.path() / "prehashed.minisig").string() + "' -t 'release 0.3.0'"),
            0);
  // -l asks for a legacy signature over the raw message instead of its digest.
  ASSERT_EQ(run("minisign -S -l -s '" + sec.string() + "' -m '" + message.string() + "' -x '" +
                (dir_.path() / "legacy.minisig").string() + "'"),
            0);
  // The verifier takes base64 of whole files, as TestSigner::key_text and signature_text give
  // them.
  const std::string key = base64_encode(read_text(pub));
  const std::string prehashed = base64_encode(read_text(dir_.path() / "prehashed.minisig"));
  const std::string legacy = base64_encode(read_text(dir_.path() / "legacy.minisig"));
  // Verification is called directly, outside any release description.
  EXPECT_TRUE(verify_receipt_signature(receipt, prehashed, key).ok()) << "the program's prehashed signature";
  // A legacy signature made by the right key is still refused with the same error as a wrong
  // signature.
  const Status refused = verify_receipt_signature(receipt, legacy, key);
  ASSERT_FALSE(refused.ok()) << "the program's legacy signature";
  EXPECT_EQ(refused.error(), kSignatureDidNotVerify);
  // A trailing line feed alone changes the message, so the prehashed signature must fail.
  const Status changed = verify_receipt_signature(receipt + "\n", prehashed, key);
  ASSERT_FALSE(changed.ok()) << "another message";
  EXPECT_EQ(changed.error(), kSignatureDidNotVerify);
}

}  // namespace
}  // namespace tarn::updates

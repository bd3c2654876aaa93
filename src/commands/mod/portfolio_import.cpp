#include "commands/mod/portfolio_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/services.hpp"
#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "commands/mod/file_picker.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tarn::app {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "app::portfolio_import";
constexpr std::string_view kPdfMagic = "%PDF-";

FileRefusal refused(std::string_view code) { return FileRefusal{code, std::nullopt, 0}; }

// The last path component for the answer; nullopt when there is none.
std::optional<std::string> display_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return std::nullopt;
  return utf8_lossy(name);
}

// ---- the answer channel ----

// One call's answer: the first send() counts. When the picker drops the last
// copy of the callback without having called it, "no answer" arrives.
class ImportReply {
 public:
  struct Delivery {
    bool answered = false;
    json answer;
  };

  ImportReply() = default;
  ImportReply(const ImportReply&) = delete;
  ImportReply& operator=(const ImportReply&) = delete;
  ~ImportReply() { shot_.set(Delivery{}); }

  void send(json answer) { shot_.set(Delivery{true, std::move(answer)}); }
  async::OneShot<Delivery> receiver() const { return shot_; }

 private:
  async::OneShot<Delivery> shot_;
};

using Reader = json (*)(const std::filesystem::path&);

// Runs on the picker's thread: the read goes to a thread of its own, so a
// slow disk blocks neither the main loop nor an async worker.
void answer_pick(const std::shared_ptr<ImportReply>& reply, Reader read, FilePick pick) {
  std::thread([reply, read, pick = std::move(pick)] {
    async::set_thread_name("tarn-import");
    if (pick.kind != FilePick::Kind::chosen) {
      reply->send(json());
      return;
    }
    try {
      reply->send(read(pick.path));
    } catch (const std::exception& e) {
      log::warn(kTarget, std::string("reading the chosen file failed: ") + e.what());
      reply->send(refusal_answer(refused(kUnreadableFile)));
    }
  }).detach();
}

asio::awaitable<Answer> pick_and_read(shell::App app, PickFilter filter, Reader read) {
  auto reply = std::make_shared<ImportReply>();
  auto answer = reply->receiver();
  {
    std::function<void(FilePick)> done = [reply, read](FilePick pick) { answer_pick(reply, read, std::move(pick)); };
    reply.reset();  // from here on the callback holds the only reply
    if (const auto& picker = app_services(app).file_picker) {
      picker->pick_file(app, {}, std::move(filter), std::move(done));
    }
  }
  const ImportReply::Delivery delivery = co_await answer.wait();
  if (!delivery.answered) co_return fail(std::string(kImportChannelClosed));
  co_return delivery.answer;
}

}  // namespace

json refusal_answer(const FileRefusal& refusal) {
  json answer{{"error", refusal.code}};
  if (refusal.size) {
    answer["size"] = *refusal.size;
    answer["limit"] = refusal.limit;
  }
  return answer;
}

Result<std::string, FileRefusal> read_limited_file(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer. It is
  // cleared once the descriptor is known to be a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Failure{refused(kUnreadableFile)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Failure{refused(kUnreadableFile)};
  if (!S_ISREG(info.st_mode)) return Failure{refused(kNotARegularFile)};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return Failure{FileRefusal{kTooLarge, size, limit}};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Failure{refused(kUnreadableFile)};

  const std::uint64_t most = limit + 1;
  std::string data(static_cast<std::size_t>(size + 1), '\0');
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) {
      if (got >= most) break;
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(most, std::max<std::uint64_t>(got * 2, 4096))));
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{refused(kUnreadableFile)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  if (got > limit) return Failure{FileRefusal{kTooLarge, got, limit}};
  return data;
}

json pdf_import_answer(const std::filesystem::path& path) {
  auto bytes = read_limited_file(path, kPdfImportLimit);
  if (!bytes) return refusal_answer(bytes.error());
  if (!bytes->starts_with(kPdfMagic)) return refusal_answer(refused(kNotAPdf));
  const auto name = display_name(path);
  if (!name) return json();
  return json{{"name", *name}, {"size", bytes->size()}, {"mime", "application/pdf"}, {"content_b64", base64_encode(*bytes)}};
}

json data_import_answer(const std::filesystem::path& path) {
  auto bytes = read_limited_file(path, kDataImportLimit);
  if (!bytes) return refusal_answer(bytes.error());
  // NUL bytes are valid UTF-8 and stay in the text.
  if (!is_valid_utf8(*bytes)) return refusal_answer(refused(kNotUtf8));
  const std::string_view text = without_byte_order_mark(*bytes);
  const auto name = display_name(path);
  if (!name) return json();
  return json{{"name", *name}, {"text", text}};
}

asio::awaitable<Answer> import_pdf(CommandCall call) {
  auto task = pick_and_read(call.app(), PickFilter{"PDF documents", {"pdf"}}, pdf_import_answer);
  co_return co_await std::move(task);
}

asio::awaitable<Answer> import_csv(CommandCall call) {
  auto extensions = call.optional_arg<std::vector<std::string>>("extensions");
  if (!extensions) co_return fail(std::move(extensions).error());
  PickFilter filter{"Data files", extensions->value_or(std::vector<std::string>{"csv", "txt", "tsv"})};
  auto task = pick_and_read(call.app(), std::move(filter), data_import_answer);
  co_return co_await std::move(task);
}

}  // namespace tarn::app

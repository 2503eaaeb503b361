// The project socket's listener and its clients, on plain threads with blocking I/O.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "ipc/socket.hpp"
#include "ov/mcp/ipc.hpp"
#include "ov/mcp/server.hpp"

namespace ov_mcp::ipc {

using detail::UniqueFd;

namespace {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> socket_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Clears the way for binding at `path`. A socket file nobody listens on is left over from
// an earlier run and is removed; a socket someone answers on, or anything that is not a
// socket, is left alone and reported.
std::expected<void, IoError> clear_stale_socket(const std::filesystem::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISSOCK(st.st_mode))
    return std::unexpected(IoError{"AlreadyExists", fmt::format("something other than a socket is at {}", path.native())});

  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return std::unexpected(IoError::from_errno(errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
      errno == EINPROGRESS)
    return std::unexpected(
        IoError{"AddrInUse", fmt::format("another process is serving the project socket {}", path.native())});
  if (errno != ECONNREFUSED) return std::unexpected(IoError::from_errno(errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool is_transient_accept_error(int err) {
  // No connection pending after all, or one that went away before it was taken.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

namespace detail {

// What a client's thread and the server that goes agree on: a client busy with a request
// when the server goes finishes it in the background; one that is not starts no more.
class ClientCall {
 public:
  // Before a request: false once the server has gone.
  bool begin() {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    busy_ = true;
    return true;
  }
  void end() {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  // The server goes: no request starts after this. True when one is running now.
  bool close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    return busy_;
  }

 private:
  std::mutex mu_;
  bool busy_ = false;
  bool closing_ = false;
};

// One client's thread and connection. The thread signals `ended` (shared, so a client that
// outlives its server still has it) as it finishes.
struct ClientThread {
  UniqueFd fd;  // declared before the thread: the thread ends before the fd closes
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<ClientCall> call;
  std::jthread thread;
};

void serve_client(std::stop_token stop, int fd, MultiAgentHub hub, size_t max_line_bytes, ClientCall& call);

namespace {

// The clients whose servers went while they were busy with a request: their calls run on
// (leaving a project never waits for them) until they end or the program closes. Never
// destroyed, so a thread left running at exit is not joined by a static destructor.
class ClientKeeper {
 public:
  void adopt(std::list<ClientThread>& clients) {
    std::lock_guard lock(mu_);
    clients_.remove_if([](const ClientThread& c) { return c.done->load(); });
    clients_.splice(clients_.end(), clients);
  }

  void stop_all(std::chrono::milliseconds grace) {
    std::list<ClientThread> taken;
    {
      std::lock_guard lock(mu_);
      taken.splice(taken.end(), clients_);
    }
    if (taken.empty()) return;
    // The running calls see the stop, end and answer the agent that the program closed.
    for (auto& c : taken) c.thread.request_stop();
    auto all_done = [&] { return std::ranges::all_of(taken, [](const ClientThread& c) { return c.done->load(); }); };
    auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
      while (!all_done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    wait_until(std::chrono::steady_clock::now() + grace);
    // A call that took no stop token, or an answer stuck on a peer that does not read: hang
    // up, which releases a blocked write, and give it a last moment.
    for (auto& c : taken)
      if (!c.done->load()) ::shutdown(c.fd.get(), SHUT_RDWR);
    wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
    std::lock_guard lock(mu_);
    for (auto it = taken.begin(); it != taken.end();) {
      auto next = std::next(it);
      if (!it->done->load()) {
        // Nothing the program started may hold it: the thread is let go with its
        // connection, which stays open for it.
        it->thread.detach();
        abandoned_.splice(abandoned_.end(), taken, it);
      }
      it = next;
    }
    // The rest have ended; their threads are joined as they go.
  }

 private:
  std::mutex mu_;
  std::list<ClientThread> clients_;
  std::list<ClientThread> abandoned_;
};

ClientKeeper& keeper() {
  static auto* k = new ClientKeeper;
  return *k;
}

}  // namespace
}  // namespace detail

void stop_socket_clients(std::chrono::milliseconds grace) { detail::keeper().stop_all(grace); }

struct SocketServer::State {
  using Client = detail::ClientThread;

  MultiAgentHub hub;
  ServerOptions options;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd that interrupts the accept loop
  // An eventfd a client's thread signals as it ends, so it is reaped at once; shared with the
  // threads, which may outlive the server.
  std::shared_ptr<UniqueFd> ended;
  std::optional<FileIdentity> made;
  mutable std::mutex error_mu;
  std::optional<IoError> error;
  std::list<Client> clients;  // the accept thread's while it runs
  std::jthread acceptor;

  State(MultiAgentHub h, ServerOptions o) : hub(std::move(h)), options(std::move(o)) {}

  void fail(IoError e) {
    std::lock_guard lock(error_mu);
    error = std::move(e);
  }

  void reap_finished_clients() {
    clients.remove_if([](const Client& c) { return c.done->load(); });
  }

  void admit(UniqueFd conn) {
    auto peer = options.peer_credentials(conn.get());
    // Only this user's own processes may drive the project.
    if (!peer || peer->uid != ::geteuid()) return;
    Client& client = clients.emplace_back();
    client.fd = std::move(conn);
    client.done = std::make_shared<std::atomic<bool>>(false);
    client.call = std::make_shared<detail::ClientCall>();
    client.thread = std::jthread([fd = client.fd.get(), hub = hub, max_line = options.max_line_bytes,
                                  done = client.done, call = client.call, ended = ended](std::stop_token stop) mutable {
      detail::serve_client(stop, fd, std::move(hub), max_line, *call);
      done->store(true);
      uint64_t one = 1;
      (void)!::write(ended->get(), &one, sizeof one);
    });
  }

  void accept_loop(std::stop_token stop) {
    for (;;) {
      pollfd fds[3] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {ended->get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        fail(IoError::from_errno(errno));
        break;
      }
      if (stop.stop_requested() || fds[1].revents != 0) return;
      if (fds[2].revents != 0) {
        uint64_t count = 0;
        (void)!::read(ended->get(), &count, sizeof count);
        reap_finished_clients();
      }
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (is_transient_accept_error(errno)) continue;
        fail(IoError::from_errno(errno));
        break;
      }
      reap_finished_clients();
      admit(UniqueFd(fd));
    }
    // The listener ends; the file stays until the server goes.
    listener.reset();
  }
};

SocketServer::SocketServer(std::filesystem::path path, std::unique_ptr<State> state)
    : path_(std::move(path)), state_(std::move(state)) {}

std::optional<IoError> SocketServer::listener_error() const {
  std::lock_guard lock(state_->error_mu);
  return state_->error;
}

SocketServer::~SocketServer() {
  if (!state_) return;
  State& s = *state_;
  if (s.acceptor.joinable()) {
    s.acceptor.request_stop();
    uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
    s.acceptor.join();
  }
  s.listener.reset();
  // Only the file this server bound goes; one that replaced it belongs to someone else.
  if (s.made && socket_file_at(path_) == s.made) ::unlink(path_.c_str());
  std::list<State::Client> busy;
  for (auto it = s.clients.begin(); it != s.clients.end();) {
    auto next = std::next(it);
    if (it->call->close()) {
      // Its call runs on, and its answer still goes out; then it reads the end of its input.
      // Nobody waits for it here: the keeper holds it until it ends or the program closes.
      ::shutdown(it->fd.get(), SHUT_RD);
      busy.splice(busy.end(), s.clients, it);
    } else {
      it->thread.request_stop();
      ::shutdown(it->fd.get(), SHUT_RDWR);
    }
    it = next;
  }
  detail::keeper().adopt(busy);
  s.clients.clear();
}

std::expected<std::unique_ptr<SocketServer>, IoError> serve_unix_socket(MultiAgentHub hub, ServerOptions options) {
  std::filesystem::path path = socket_path(hub.project_root());
  auto addr = detail::unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  if (auto cleared = clear_stale_socket(path, *addr); !cleared) return std::unexpected(cleared.error());

  auto state = std::make_unique<SocketServer::State>(std::move(hub), std::move(options));
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener) return std::unexpected(IoError::from_errno(errno));
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(IoError::from_errno(errno));
  state->made = socket_file_at(path);
  auto remove_made = [&] {
    if (state->made && socket_file_at(path) == state->made) ::unlink(path.c_str());
  };
  // Nobody can connect before listen(), so the file is never reachable with wider rights.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(state->listener.get(), SOMAXCONN) != 0) {
    IoError e = IoError::from_errno(errno);
    remove_made();
    return std::unexpected(e);
  }
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  state->ended = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake || !*state->ended) {
    IoError e = IoError::from_errno(errno);
    remove_made();
    return std::unexpected(e);
  }
  SocketServer::State* raw = state.get();
  state->acceptor = std::jthread([raw](std::stop_token stop) { raw->accept_loop(stop); });
  return std::make_unique<SocketServer>(std::move(path), std::move(state));
}

// ---- One client ----

void forward_core_events(std::stop_token stop, MultiAgentHub::EventReceiver events,
                         std::shared_ptr<SocketWriter> writer,
                         std::shared_ptr<const server::Subscriptions> subscriptions,
                         MultiAgentHub::LibraryChangeReceiver library_changes) {
  server::forward_notifications(stop, std::move(events), std::move(library_changes), subscriptions.get(),
                                [&writer](std::string_view line) { return writer->write_line(line).has_value(); });
}

void handle_ipc_client(std::stop_token stop, int fd, MultiAgentHub hub, size_t max_line_bytes) {
  detail::ClientCall call;
  detail::serve_client(std::move(stop), fd, std::move(hub), max_line_bytes, call);
}

void detail::serve_client(std::stop_token stop, int fd, MultiAgentHub hub, size_t max_line_bytes, ClientCall& call) {
  server::LineReader reader(fd, max_line_bytes);
  // Whatever ends the client, the peer then sees the connection end: nothing more is read
  // or written on it.
  struct Hangup {
    int fd;
    ~Hangup() { ::shutdown(fd, SHUT_RDWR); }
  } hangup{fd};

  auto hello = reader.next();
  if (!hello || !*hello) return;
  const std::string agent_id = agent_id_from_hello(**hello);
  hub.register_agent(agent_id);
  auto writer = std::make_shared<SocketWriter>(fd);
  auto subscriptions = std::make_shared<server::Subscriptions>();
  std::jthread forwarder(forward_core_events, hub.subscribe_events(), writer, subscriptions,
                         hub.subscribe_library_changes());
  std::stop_callback stop_forwarder(stop, [&] { forwarder.request_stop(); });

  auto end_orderly = [&] {
    forwarder.request_stop();
    forwarder.join();
    hub.unregister_agent(agent_id);
  };
  // A client that can no longer be read or answered (a read error, an overlong line, a failed
  // answer) is let go at once rather than held until an event's write fails: hang up first,
  // so a forwarder stuck writing to a peer that does not read is released too.
  auto drop = [&] {
    ::shutdown(fd, SHUT_RDWR);
    end_orderly();
  };

  for (;;) {
    auto line = reader.next();
    if (!line) {
      drop();
      return;
    }
    if (!*line) {
      end_orderly();
      return;
    }
    auto request = read_ipc_request(**line);
    if (!request) continue;
    // The server has gone or the program is closing: no new request starts.
    if (stop.stop_requested() || !call.begin()) {
      end_orderly();
      return;
    }
    std::string text;
    try {
      auto response = server::handle_request(hub, agent_id, std::move(request->id), request->method,
                                             std::move(request->params), subscriptions.get(), stop);
      text = server::to_line(response);
    } catch (const std::exception&) {
      call.end();
      continue;  // no answer that can be written
    }
    call.end();
    if (!writer->write_line(text)) {
      drop();
      return;
    }
    if (stop.stop_requested()) {
      end_orderly();
      return;
    }
  }
}

}  // namespace ov_mcp::ipc

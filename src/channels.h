#pragma once
// The two channels between the desktop and the engine: commands one way,
// events the other. Neither side ever calls the other directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bytes.h"
#include "channel.h"
#include "chat_message.h"
#include "folder_entry.h"
#include "server_state.h"

struct ViewerShared;

// Progress and result of one file transfer.
struct TransferEvent {
    struct Progress {
        bool sending = false;  // false: receiving
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::string name;
        bool operator==(const Progress&) const = default;
    };
    struct Done {
        std::optional<std::string> saved;  // full path of a received file; none for a sent one
        std::string name;
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string name;  // may be empty
        std::string error;
        bool operator==(const Failed&) const = default;
    };
    using Variant = std::variant<Progress, Done, Failed>;

    // Written out: clang does not count a nested type's member initialisers
    // before the enclosing class is complete, and would delete a defaulted one.
    TransferEvent() : v(Progress{}) {}
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    TransferEvent(T&& x) : v(std::forward<T>(x)) {}

    Variant v;
    bool operator==(const TransferEvent&) const = default;
};

// From the desktop (or the file self-test) to the engine's command loop.
struct SessionCommand {
    struct Connect {
        std::string target;    // ID or nickname
        std::string password;  // may be empty: the remote user is asked
    };
    struct Answer {
        std::string session;
        bool accept = false;
    };
    struct End {
        std::string session;
    };
    struct PeerMessage {
        Bytes bytes;  // one complete peer message, kind byte first
    };
    struct SendClipboard {
        Bytes bytes;
    };
    struct SendFile {
        std::string path;
        std::string dest_folder;  // empty: the peer's default folder
    };
    struct ListFolder {
        std::string path;
    };
    struct FetchFile {
        std::string path;
        std::string local_folder;
    };
    struct SendClipboardFiles {
        std::vector<std::string> paths;
    };
    // Several files as one batch: each waits for the one before.
    struct SendFiles {
        std::vector<std::string> paths;
    };
    struct Reconnect {};
    struct Wake {};
    struct PresenceQuery {
        std::vector<std::string> ids;
    };
    using Variant = std::variant<Connect, Answer, End, PeerMessage, SendClipboard, SendFile, ListFolder,
                                 FetchFile, SendClipboardFiles, SendFiles, Reconnect, Wake, PresenceQuery>;

    SessionCommand() : v(Wake{}) {}
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    SessionCommand(T&& x) : v(std::forward<T>(x)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&v);
    }

    Variant v;
};

// From the engine's threads to the desktop (or the file self-test).
struct UiEvent {
    struct ServerStatus {
        std::string text;
        ServerState state = ServerState::Connecting;
    };
    struct Registered {
        std::string id;
    };
    struct IncomingRequest {
        std::string session;
        std::string from;
    };
    struct IncomingCancelled {
        std::string session;
    };
    struct ConnectPending {
        std::string session;
    };
    struct ConnectRefused {
        std::string target;
        std::string reason;
    };
    struct SessionStarted {
        std::string session;
        std::string peer_id;
        std::string peer_alias;
        std::shared_ptr<ViewerShared> viewer;  // present for a viewer session
        bool as_viewer = false;
    };
    struct SessionEnded {
        std::string reason;
        // The relay connection ended under the sessions: nobody ended them.
        bool connection_lost = false;
    };
    struct UpdateAvailable {
        std::string latest;
        std::string sha256;
        std::string url;
    };
    struct Notice {
        std::string text;
    };
    struct RemoteClipboard {
        Bytes bytes;
    };
    struct Chat {
        ChatMessage message;
    };
    struct ChatNotify {};
    struct Transfer {
        TransferEvent event;
    };
    struct FolderListing {
        std::string path;
        std::vector<FolderEntry> entries;
        std::optional<std::string> error;
    };
    struct ClipboardFilesReceived {
        std::vector<std::string> paths;
    };
    struct RemoteRecording {
        bool recording = false;
    };
    struct TechnicianJoined {
        std::string session;
        std::string peer_id;
        std::string peer_alias;
    };
    struct TechnicianLeft {
        std::string session;
    };
    struct PresenceOnline {
        std::vector<std::string> ids;
    };
    using Variant = std::variant<ServerStatus, Registered, IncomingRequest, IncomingCancelled, ConnectPending,
                                 ConnectRefused, SessionStarted, SessionEnded, UpdateAvailable, Notice,
                                 RemoteClipboard, Chat, ChatNotify, Transfer, FolderListing,
                                 ClipboardFilesReceived, RemoteRecording, TechnicianJoined, TechnicianLeft,
                                 PresenceOnline>;

    UiEvent() : v(ChatNotify{}) {}
    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    UiEvent(T&& x) : v(std::forward<T>(x)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&v);
    }

    Variant v;
};

using CommandSender = Sender<SessionCommand>;
using CommandReceiver = Receiver<SessionCommand>;
using EventSender = Sender<UiEvent>;
using EventReceiver = Receiver<UiEvent>;

inline std::pair<CommandSender, CommandReceiver> make_command_channel() {
    return make_channel<SessionCommand>();
}
inline std::pair<EventSender, EventReceiver> make_event_channel() { return make_channel<UiEvent>(); }

namespace net {

// Sends the event; when the desktop side is gone it is dropped without a word.
inline void post_event(const EventSender& events, UiEvent event) { (void)events.send(std::move(event)); }

}  // namespace net

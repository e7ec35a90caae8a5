// The bridge from the pages: each call arrives as a script message with a
// reply, is checked against the command authority, and is answered with
// {"ok":true,"value":...} or {"ok":false,"error":sentence}.
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/executor.h"
#include "personal/core/device.h"
#include "personal/core/loginpath.h"
#include "personal/core/pages.h"
#include "personal/core/save.h"
#include "personal/core/update.h"
#include "personal/shell/shell.h"
#include "shared/tools/files/path.h"

namespace kuv::personal {

namespace {

using nlohmann::json;

// The page's own script context, in which the answers are made.
JSCContext* g_page_context = nullptr;

// Answers keep their members in the order they were made.
using Value = nlohmann::ordered_json;

void Answer(WebKitScriptMessageReply* reply, const Value& answer) {
  std::string text = answer.dump(-1, ' ', false, Value::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(g_page_context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void Succeed(WebKitScriptMessageReply* reply, Value value) {
  Answer(reply, Value{{"ok", true}, {"value", std::move(value)}});
}
void Refuse(WebKitScriptMessageReply* reply, const std::string& why) {
  Answer(reply, Value{{"ok", false}, {"error", why}});
}
// save_file's failures are objects: {"reason": sentence}.
void RefuseSave(WebKitScriptMessageReply* reply, const std::string& why) {
  Answer(reply, Value{{"ok", false}, {"error", {{"reason", why}}}});
}

std::string ArgError(const std::string& command, const std::string& key, const char* why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// A workspace id from args[key]: an integer.
std::optional<int64_t> WorkspaceArg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<std::string> TextArg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A page's promise held past the call that made it: settled later on the
// main thread, in the page's own script context.
struct HeldReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

HeldReply Hold(WebKitScriptMessageReply* reply) {
  return {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(g_page_context))};
}

// `refuse` answers a failure: the sentence, or save_file's {"reason"}.
void Settle(const HeldReply& held, const std::expected<Value, std::string>& answer,
            void (*refuse)(WebKitScriptMessageReply*, const std::string&) = Refuse) {
  g_page_context = held.context;
  if (answer) {
    Succeed(held.reply, *answer);
  } else {
    refuse(held.reply, answer.error());
  }
  webkit_script_message_reply_unref(held.reply);
  g_object_unref(held.context);
}

// A task command: `work` runs on the blocking pool, its answer settles the
// page's promise on the main thread.
void RunTask(WebKitScriptMessageReply* reply, std::function<std::expected<Value, std::string>()> work) {
  HeldReply held = Hold(reply);
  base::Executor::Process().Post([held, work = std::move(work)] {
    auto answer = work();
    OnMain([held, answer = std::move(answer)] { Settle(held, answer); });
  });
}

// "allowed" while a notification server answers, else "unavailable".
std::expected<Value, std::string> NoticesPermission() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return Value("unavailable");
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return Value("unavailable");
  g_variant_unref(answer);
  return Value("allowed");
}

// The commands of the link, the device profile and the remote-access
// service; false when `name` is none of them.
bool DispatchMachine(const std::string& name, const json& args, WebKitScriptMessageReply* reply) {
  Shell& shell = Shell::Get();
  if (name == "link_start") {
    auto token = TextArg(args, "token");
    if (!token) {
      Refuse(reply, ArgError(name, "token", "expected a string"));
    } else if (auto gateway = shell.GatewayAddress(); !gateway) {
      Refuse(reply, "the gateway has not started yet");
    } else {
      desktop::GiveLinkCredential(shell.link, *gateway, *token);
      Succeed(reply, nullptr);
    }
  } else if (name == "link_stop") {
    desktop::StopLink(*shell.link);
    Succeed(reply, nullptr);
  } else if (name == "link_up") {
    Succeed(reply, shell.link->Up());
  } else if (name == "link_device") {
    Succeed(reply, LoadDeviceId(shell.data));
  } else if (name == "machine_environment") {
    Succeed(reply, MachineEnvJson(CollectMachineEnv(SearchPathDirs())));
  } else if (name == "check_for_update") {
    RunTask(reply, []() -> std::expected<Value, std::string> {
      auto updater = BuildUpdater();
      if (!updater) return std::unexpected(updater.error());
      auto installed = CheckAndInstall(*updater);
      if (!installed) return std::unexpected(installed.error());
      if (!*installed) return Value(nullptr);
      OnMain([version = **installed] { Shell::Get().Emit("kuv://update-ready", UpdateReadyJson(version)); });
      return Value(**installed);
    });
  } else if (name == "pending_update") {
    Succeed(reply, nullptr);
  } else if (name == "install_update") {
    RunTask(reply, []() -> std::expected<Value, std::string> {
      return std::unexpected("a new version is put in place as it arrives on this computer");
    });
  } else if (name == "notices_allowed" || name == "ask_for_notices") {
    RunTask(reply, NoticesPermission);
  } else {
    return false;
  }
  return true;
}

bool DispatchRemote(const std::string& name, const json& args, WebKitScriptMessageReply* reply) {
  if (!desktop::remote::IsRemoteCommand(name)) return false;
  Shell& shell = Shell::Get();
  if (!shell.remote) {
    Refuse(reply, fmt::format("state not managed for command `{}`: the remote-access service did not start", name));
    return true;
  }
  auto answer = desktop::remote::RunRemoteCommand(*shell.remote, name, args, shell.GatewayAddress());
  if (answer) {
    Succeed(reply, std::move(*answer));
  } else {
    Refuse(reply, answer.error());
  }
  return true;
}

struct FolderRequest {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  int64_t workspace;
};

void OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderRequest> req(static_cast<FolderRequest*>(data));
  std::optional<std::filesystem::path> answer;
  std::optional<std::string> unreadable;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path != nullptr) {
      answer = std::filesystem::path(path);
    } else {
      unreadable = "it is not a folder on this computer";
    }
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  g_object_unref(dialog);
  g_page_context = req->context;
  if (unreadable) {
    Refuse(req->reply, fmt::format("that folder could not be read: {}", *unreadable));
  } else if (response != GTK_RESPONSE_ACCEPT && response != GTK_RESPONSE_CANCEL &&
             response != GTK_RESPONSE_DELETE_EVENT) {
    Refuse(req->reply, "the folder dialog was interrupted");
  } else {
    auto r = Shell::Get().folders->Choose(req->workspace, answer);
    if (!r) {
      Refuse(req->reply, r.error());
    } else {
      Succeed(req->reply, *r ? json(**r) : json(nullptr));
    }
  }
  webkit_script_message_reply_unref(req->reply);
  g_object_unref(req->context);
}

// What a page sends besides its arguments: a raw body and its headers.
struct RawCall {
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
};

struct SaveRequest {
  HeldReply held;
  std::string content;
};

void SettleSave(const HeldReply& held, const std::expected<Value, std::string>& answer) {
  Settle(held, answer, RefuseSave);
}

void OnSavePlaceChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<SaveRequest> req(static_cast<SaveRequest*>(data));
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* local = file != nullptr ? g_file_get_path(file) : nullptr;
    if (local != nullptr) path = std::filesystem::path(local);
    g_free(local);
    if (file != nullptr) g_object_unref(file);
  }
  g_object_unref(dialog);
  if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    SettleSave(req->held, Value(nullptr));
  } else if (response != GTK_RESPONSE_ACCEPT) {
    SettleSave(req->held, std::unexpected("the save dialog was interrupted"));
  } else if (!path) {
    SettleSave(req->held, std::unexpected("that place could not be read: it is not a file on this computer"));
  } else {
    // The write goes to the blocking pool; the page hears when it is done.
    base::Executor::Process().Post([held = req->held, content = std::move(req->content), path = *path] {
      auto written = WriteWholeFile(path, content);
      std::expected<Value, std::string> answer =
          written ? std::expected<Value, std::string>(Value(desktop::LossyText(path.native())))
                  : std::unexpected(fmt::format("the file could not be written there: {}", written.error()));
      OnMain([held, answer = std::move(answer)] { SettleSave(held, answer); });
    });
  }
}

// save_file: the system's save dialog (with no parent window) suggests a
// name, and the body is written where the person chose.
void SaveFile(const RawCall& raw, WebKitScriptMessageReply* reply) {
  if (!raw.body) {
    RefuseSave(reply, "the file did not arrive as a file");
    return;
  }
  auto header = raw.headers.find("x-file-name");
  const std::string name =
      SuggestFileName(header != raw.headers.end() ? std::optional<std::string_view>(header->second) : std::nullopt);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  if (auto filter = FilterFor(name)) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter->name.c_str());
    gtk_file_filter_add_pattern(f, fmt::format("*.{}", filter->extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
  }
  auto* request = new SaveRequest{Hold(reply), *raw.body};
  g_signal_connect(dialog, "response", G_CALLBACK(OnSavePlaceChosen), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The shell's commands of this program; false when `name` is not one.
bool Dispatch(ShellWindow* w, const std::string& name, const json& args, const RawCall& raw,
              WebKitScriptMessageReply* reply) {
  Shell& shell = Shell::Get();
  if (name == "save_file") {
    SaveFile(raw, reply);
  } else if (name == "painted") {
    shell.screens->OnPainted(w->label);
    Succeed(reply, nullptr);
  } else if (name == "waiting_finished") {
    shell.screens->WaitingFinished();
    Succeed(reply, nullptr);
  } else if (name == "show_context_menu") {
    auto at = args.find("at");
    auto items = ContextMenuItems(at == args.end() ? "null" : at->dump());
    if (!items) {
      Refuse(reply, items.error());
    } else {
      std::vector<int> ids;
      for (MenuItem i : *items) ids.push_back(static_cast<int>(i));
      ShowContextMenu(w, ids);
      Succeed(reply, nullptr);
    }
  } else if (name == "chosen_folder" || name == "forget_folder") {
    auto id = WorkspaceArg(args, "workspace");
    if (!id) {
      Refuse(reply, ArgError(name, "workspace", "expected an integer"));
    } else if (name == "chosen_folder") {
      auto folder = shell.folders->Chosen(*id);
      Succeed(reply, folder ? json(folder->string()) : json(nullptr));
    } else if (auto r = shell.folders->Forget(*id); !r) {
      Refuse(reply, r.error());
    } else {
      Succeed(reply, nullptr);
    }
  } else if (name == "choose_folder") {
    auto id = WorkspaceArg(args, "workspace");
    if (!id) {
      Refuse(reply, ArgError(name, "workspace", "expected an integer"));
      return true;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Choose the folder the assistant may work in", w->window,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto* request =
        new FolderRequest{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(g_page_context)), *id};
    g_signal_connect(dialog, "response", G_CALLBACK(OnFolderChosen), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  } else if (name == "remember_appearance") {
    auto theme = args.find("theme");
    if (theme == args.end() || !theme->is_string()) {
      Refuse(reply, ArgError(name, "theme", "expected a string"));
    } else {
      if (auto kept = RememberAppearance(shell.Places(), theme->get<std::string>()); !kept) {
        Refuse(reply, "the appearance could not be kept: " + kept.error());
      } else {
        shell.Recolour();
        Succeed(reply, nullptr);
      }
    }
  } else if (name == "chosen_appearance") {
    Succeed(reply, ReadChosenAppearance(shell.Places()));
  } else if (name == "open_app_window") {
    auto url = args.find("url");
    auto title = args.find("title");
    if (url == args.end() || !url->is_string()) {
      Refuse(reply, ArgError(name, "url", "expected a string"));
    } else if (title == args.end() || !title->is_string()) {
      Refuse(reply, ArgError(name, "title", "expected a string"));
    } else {
      auto gateway = shell.GatewayAddress();
      auto checked = CheckAppWindow(gateway ? &*gateway : nullptr, url->get<std::string>());
      if (!checked) {
        Refuse(reply, checked.error());
      } else {
        shell.OpenAppWindow(checked->label, checked->url, AppWindowTitle(title->get<std::string>()));
        Succeed(reply, nullptr);
      }
    }
  } else {
    return DispatchMachine(name, args, reply) || DispatchRemote(name, args, reply);
  }
  return true;
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Shell& shell = Shell::Get();
  g_page_context = jsc_value_get_context(value);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  json message = text != nullptr ? json::parse(text, nullptr, false) : json();
  g_free(text);
  std::string name = message.is_object() && message.contains("name") && message["name"].is_string()
                         ? message["name"].get<std::string>()
                         : std::string();
  // The message does not say which view sent it; the token does: only the
  // script in a window's top frame knows its window's token.
  ShellWindow* w = nullptr;
  if (message.is_object() && message.contains("token") && message["token"].is_string()) {
    for (auto& [label, candidate] : shell.windows) {
      if (candidate->token == message["token"].get<std::string>()) w = candidate.get();
    }
  }
  if (w == nullptr) {
    Refuse(reply, fmt::format("Command {} not allowed by ACL", name));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  std::string page = uri != nullptr ? uri : "";
  Invocation call{name, w->label, w->label, page.starts_with(fmt::format("{}:", kOwnScheme)), page};
  if (auto checked = shell.authority.Check(call); !checked) {
    Refuse(reply, checked.error());
    return TRUE;
  }
  json args = message.contains("args") && message["args"].is_object() ? message["args"] : json::object();
  if (name.starts_with("plugin:")) {
    auto answer = RunPluginCommand(w, name, args);
    if (answer) {
      Succeed(reply, Value(*answer));
    } else {
      Refuse(reply, answer.error());
    }
    return TRUE;
  }
  RawCall raw;
  if (auto body = message.find("body"); body != message.end() && body->is_string()) {
    auto bytes = base::Base64Decode(body->get<std::string>());
    if (bytes) raw.body = std::move(*bytes);
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [key, given] : headers->items()) {
      if (given.is_string()) raw.headers[key] = given.get<std::string>();
    }
  }
  if (!Dispatch(w, name, args, raw, reply)) Refuse(reply, fmt::format("Command {} not found", name));
  return TRUE;
}

}  // namespace

void InstallBridge(WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kuv", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::kuv", G_CALLBACK(OnMessage), nullptr);
}

}  // namespace kuv::personal

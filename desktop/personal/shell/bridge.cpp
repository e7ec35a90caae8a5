// The bridge from the pages: each call arrives as a script message with a
// reply, is checked against the command authority, and is answered with
// {"ok":true,"value":...} or {"ok":false,"error":sentence}.
#include <cstdio>

#include <fmt/format.h>

#include "personal/core/pages.h"
#include "personal/shell/shell.h"

namespace kuv::personal {

namespace {

using nlohmann::json;

// The page's own script context, in which the answers are made.
JSCContext* g_page_context = nullptr;

void Answer(WebKitScriptMessageReply* reply, const json& answer) {
  std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(g_page_context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void Succeed(WebKitScriptMessageReply* reply, json value) {
  Answer(reply, {{"ok", true}, {"value", std::move(value)}});
}
void Refuse(WebKitScriptMessageReply* reply, const std::string& why) { Answer(reply, {{"ok", false}, {"error", why}}); }

std::string ArgError(const std::string& command, const std::string& key, const char* why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// A workspace id from args[key]: an integer.
std::optional<int64_t> WorkspaceArg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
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

// The shell's commands of this program; false when `name` is not one.
bool Dispatch(ShellWindow* w, const std::string& name, const json& args, WebKitScriptMessageReply* reply) {
  Shell& shell = Shell::Get();
  if (name == "painted") {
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
      RememberAppearance(shell.Places(), theme->get<std::string>());
      shell.Recolour();
      Succeed(reply, nullptr);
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
    return false;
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
    std::string plugin = name.substr(7, name.find('|') == std::string::npos ? std::string::npos : name.find('|') - 7);
    Refuse(reply, fmt::format("plugin {} not found", plugin));
    return TRUE;
  }
  if (!Dispatch(w, name, args, reply)) Refuse(reply, fmt::format("Command {} not found", name));
  return TRUE;
}

}  // namespace

void InstallBridge(WebKitUserContentManager* manager) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kuv", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::kuv", G_CALLBACK(OnMessage), nullptr);
}

}  // namespace kuv::personal

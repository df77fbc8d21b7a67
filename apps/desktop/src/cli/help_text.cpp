/*
 * Builds the usage text for the help command and the version line. The usage text is two raw
 * string literals, and the update host is inserted between them when the text is built. That way,
 * the update check entry names whatever host support::update_host returns. The first literal ends
 * inside an open parenthesis, and the second literal closes it, so both must be edited together.
 * The version line puts the program name in front of the product version that core reports.
 */
#include <desktop/cli/help_text.h>

#include <core/platform_info.h>
#include <support/update_endpoint.h>

namespace quelvarn::desktop::cli {

namespace {

// Split where the update host goes.
constexpr std::string_view kHelpBeforeHost = R"help(Quelvarn plugin commands

On Linux, `quelvarn` is a shorter name for `quelvarn-desktop`: both run the same program.

Usage:
  quelvarn-desktop plugin info
  quelvarn-desktop plugin list
  quelvarn-desktop plugin install <package-dir>
  quelvarn-desktop plugin enable  <plugin-id>
  quelvarn-desktop plugin disable <plugin-id>
  quelvarn-desktop plugin grant   <plugin-id> <permission>[,<permission>...]
  quelvarn-desktop plugin revoke  <plugin-id>
  quelvarn-desktop plugin run     <plugin-id> <capability> [text]
  quelvarn-desktop plugin uninstall <plugin-id>

  quelvarn-desktop model catalog
  quelvarn-desktop model assess   [model-id]
  quelvarn-desktop model list
  quelvarn-desktop model plan     <model-id>
  quelvarn-desktop model download <model-id>
  quelvarn-desktop model inspect  <path-to.gguf>
  quelvarn-desktop model import   <path-to.gguf>
  quelvarn-desktop model verify   <model-id>
  quelvarn-desktop model delete   <model-id>

  quelvarn-desktop runtime status
  quelvarn-desktop runtime start   <model-id>
  quelvarn-desktop runtime stop
  quelvarn-desktop runtime restart
  quelvarn-desktop runtime prompt  [text]
  quelvarn-desktop runtime memory
  quelvarn-desktop runtime bench   <model-id> [text]
  quelvarn-desktop runtime switch  <from-model-id> <to-model-id>
  quelvarn-desktop runtime offline-check <model-id>

  quelvarn-desktop document read      <path>
  quelvarn-desktop document summarize <path>
  quelvarn-desktop document ask       <path> <question>
  quelvarn-desktop document translate <path> <language>

  quelvarn-desktop agent grants
  quelvarn-desktop agent allow    <folder>
  quelvarn-desktop agent revoke   <grant-id>
  quelvarn-desktop agent search   <text> [ext,ext]
  quelvarn-desktop agent read     <path> [from] [to]
  quelvarn-desktop agent list     <path>
  quelvarn-desktop agent inspect  <path>
  quelvarn-desktop agent document <path>
  quelvarn-desktop agent ask      <question>

  quelvarn-desktop voice status
  quelvarn-desktop voice models
  quelvarn-desktop voice download   <speech-model-id>
  quelvarn-desktop voice delete     <speech-model-id>
  quelvarn-desktop voice transcribe <path-to.wav> [auto|en|de|ru|uk]
  quelvarn-desktop voice devices   (input devices; the default one and its format)
  quelvarn-desktop voice record    <seconds> [auto|en|de|ru|uk]
                                   (1 to 60 s from the default microphone, through
                                   the same code as the microphone button; prints
                                   the level and the text; the audio is deleted)

  quelvarn-desktop diagnostics     (a report without chats, documents or names;
                                   on Linux also the distribution, kernel, kind of
                                   session, sound server, WebKitGTK and the limits
                                   of a container)
  quelvarn-desktop update check    (asks )help";

// Starts by closing the parenthesis that the first part leaves open after "(asks ". The joined
// entry therefore reads "(asks ", then the host, then "; never downloads)". If either side of this
// seam changes, the other must change with it, or the update check entry will show a broken
// sentence.
constexpr std::string_view kHelpAfterHost = R"help(; never downloads)

  quelvarn-desktop chat [--model <model-id>]
                                   (a conversation in the terminal: the model stays
                                   loaded until /exit or the end of input; the
                                   conversation is kept in memory only and is not
                                   written to disk; without --model, the model
                                   chosen in the window. In the chat: /help, /new
                                   to start over, /more to continue an answer cut
                                   off at the length limit)

  quelvarn-desktop help | --help    (this text)
  quelvarn-desktop --version

  quelvarn-desktop hardware
  quelvarn-desktop hardware memory     [model-id]
  quelvarn-desktop hardware recommend
  quelvarn-desktop hardware profiles   <model-id>
  quelvarn-desktop hardware benchmark  <model-id> [max-tokens]

With no text argument, `run` and `prompt` read from standard input.

Options:
  --data-dir <path>   Use this data directory instead of the default.
  --model <model-id>  Load this model first, for commands that need one.
                      The backend stops again when the process exits.
  --profile <name>    Use this performance profile for one command, without
                      changing what is stored: eco, balanced or performance.
  --open <section>    Start the window on this section instead of Chat:
                      chat, models, plugins, documents, settings or about.
                      For verification and support — it changes nothing else.
  --policy <name>     Use this memory policy for one command, without changing
                      what is stored: safe, balanced or advanced. Separate
                      from --profile: this decides how much memory Quelvarn
                      will commit, not how a loaded model runs.
  --safe-rendering    Linux: draw the window without the graphics card, for
                      this launch only (for a window that stays empty).
)help";

} // namespace

// A new string is built on every call: first the literal before the host, then the host, then the
// literal after it, in that order.
std::string help_text() {
    std::string text(kHelpBeforeHost);
    // The host is appended exactly as update_host returns it, with no escaping or check.
    text += support::update_host();
    text += kHelpAfterHost;
    return text;
}

// The result is the program name, one space, and then the product version exactly as
// core::product_version gives it.
std::string version_text() {
    return "quelvarn-desktop " + std::string(core::product_version());
}

} // namespace quelvarn::desktop::cli

/*
 * Turns the command line into one action on the node and an exit status. `run` has CLI11 fill a
 * single Arguments object, to whose members the options are bound. The commands are paired with
 * functions that are called later, once `execute` has refused wrong combinations and constructed
 * the Node. Failures travel as exceptions up to `execute`, which prints a line on standard error
 * and picks the status; mistakes found while parsing are answered in `run`. The options -p, -s and
 * -test work without a command and take the same path through `execute`.
 */
#include "apps/korvane/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvane/backup.hpp"
#include "apps/korvane/check.hpp"
#include "apps/korvane/delete.hpp"
#include "apps/korvane/node.hpp"
#include "apps/korvane/outcome.hpp"
#include "apps/korvane/peers.hpp"
#include "apps/korvane/reports.hpp"
#include "apps/korvane/serve.hpp"
#include "apps/korvane/settings.hpp"
#include "apps/korvane/transfer.hpp"
#include "korvane/node/metrics.hpp"
#include "korvane/util/console.hpp"
#include "korvane/util/logging.hpp"

namespace korvane::cli {

namespace {

// Everything the command line can carry.
struct Arguments {
  std::optional<std::string> node;
  std::vector<std::string> setting;  // -p SETTING VALUE, or -s SETTING VALUE
  // Kept so that execute can ask whether -s was given at all: once a bare -s is reduced to no
  // values, `setting` looks the same as without it.
  CLI::Option* s_option = nullptr;   // -s, with no argument or two
  bool test = false;                 // -test
  std::string name;
  // Optional because 0 is a valid wish: `--want 0` must set zero copies, while no --want prints
  // the fingers.
  std::optional<std::int64_t> want;  // fingers --want N
  std::string path;
  std::vector<std::string> names;
  InsertRequest insert;
  RestoreRequest restore;
  DeleteRequest remove;
  bool with_data = false;
  bool json = false;
  bool full_keys = false;
  std::string listen;
  std::string metrics;  // serve --metrics ADDRESS:PORT, checked as it is parsed
  std::string log_level = "info";
  PeerRequest peer;
  std::string complete;  // --complete items|settings, for the shell's completion
};

// A command: its name on the command line and what it does once the node is open.
struct Command {
  // Points into the tree of commands that the CLI::App in `run` owns, so a Command must not
  // outlive it.
  CLI::App* app;
  std::function<void(const Node&, Arguments&)> action;
};

// Adds the commands to `app` and returns them with their actions. The options hold references to
// members of `a`, so `a` must stay where it is until parsing is over. The actions capture nothing:
// they get the filled Arguments as a parameter when execute calls them, so no value is read here,
// before it is parsed.
std::vector<Command> add_commands(CLI::App& app, Arguments& a) {
  std::vector<Command> commands;
  auto add = [&](const char* name, const char* about, auto action) {
    commands.push_back({app.add_subcommand(name, about)->group("Commands"), action});
    return commands.back().app;
  };

  constexpr const char* kJson = "print one JSON document instead of lines (for scripts)";
  add("settings", "print every setting, one \"name value\" line each, integers first",
      [](const Node&, Arguments& a) { print_settings(a.json); })
      ->add_flag("--json", a.json, kJson);
  add("status", "print the reports on owned data, shared data and known nodes",
      [](const Node&, Arguments& a) { print_status(a.json); })
      ->add_flag("--json", a.json, kJson);
  auto* fingers = add("fingers", "print the copies (fingers) of one owned item on other nodes",
                      [](const Node&, Arguments& a) {
                        if (a.want) {
                          want_fingers(a.name, *a.want);
                        } else {
                          print_fingers(a.name, a.json);
                        }
                      });
  fingers->add_option("NAME", a.name, "the owned item")->required();
  auto* json_flag = fingers->add_flag("--json", a.json, kJson);
  // want_fingers is not told of --json, so the pair is refused while parsing instead of the flag
  // being dropped silently.
  fingers
      ->add_option("--want", a.want,
                   "set how many copies of the item on other nodes are wanted (0 to 1000)")
      ->type_name("N")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1000}))
      ->excludes(json_flag);

  auto* insert = add("insert", "encrypt a file or folder into the node as an owned item",
                     [](const Node& node, Arguments& a) {
                       a.insert.path = node.from_command_line(a.path);
                       cli::insert(node, a.insert);
                     });
  insert->add_option("NAME", a.insert.name, "the item's name (a new item or a new version)")
      ->required();
  insert->add_option("PATH", a.path, "the file or folder to insert")->required();
  // A vector option would otherwise take the plain words after it as well. With one value per
  // --match, `insert --match REGEX NAME PATH` still finds its two positional arguments; --glob and
  // --exclude below need the same.
  insert
      ->add_option("--match", a.insert.match,
                   "folders: only paths in which this regular expression matches (repeatable: "
                   "any of them)")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  insert
      ->add_option("--glob", a.insert.glob,
                   "folders: only paths this shell pattern matches, as '*.jpg' or "
                   "'2026/**' (repeatable; taken in beside what --match takes)")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  insert
      ->add_option("--exclude", a.insert.exclude,
                   "folders: leave out paths in which this regular expression matches "
                   "(repeatable)")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  insert->add_flag("--quiet", a.insert.quiet,
                   "no per-file lines, no announcing lines, no progress display");

  auto* restore = add("restore", "write an owned item back as the file or folder it was",
                      [](const Node& node, Arguments& a) {
                        // "-" is standard output, as for most tools that write a file.
                        a.restore.to_output = a.path == "-";
                        if (!a.restore.to_output) {
                          a.restore.destination = node.from_command_line(a.path);
                        }
                        cli::restore(a.restore);
                      });
  restore->add_option("NAME", a.restore.name, "the owned item")->required();
  restore
      ->add_option("DEST", a.path,
                   "the file or folder to write; - writes a file item to standard output")
      ->required();
  restore->add_flag("--force", a.restore.force,
                    "replace an existing file or a folder that is not empty");
  restore->add_flag("--raw", a.restore.raw,
                    "write the stored bytes (a folder item's .tar.gz) instead of unpacking");
  restore->add_flag("--quiet", a.restore.quiet, "no progress display");
  restore->add_flag("--from-peers", a.restore.from_peers,
                    "first fetch the item's data file back from the peers that hold it");

  auto* check =
      add("check", "read owned items back and report the damaged ones (exit 1 when any is)",
          [](const Node&, Arguments& a) { cli::check(a.names, a.json); });
  check->add_option("NAME", a.names, "items to check (default: every owned item)");
  check->add_flag("--json", a.json, kJson);

  auto* remove = add("delete", "remove an owned item: its data file, fingers and address files",
                     [](const Node&, Arguments& a) { delete_item(a.remove); });
  remove->add_option("NAME", a.remove.name, "the owned item")->required();
  remove->add_flag("--yes", a.remove.yes, "do not ask (needed when input is not a terminal)");

  auto* backup = add("backup", "copy the node database and key files into a new folder",
                     [](const Node& node, Arguments& a) {
                       cli::backup({node.from_command_line(a.path), a.with_data});
                     });
  backup->add_option("DIR", a.path, "the backup folder (created with mode 0700)")->required();
  backup->add_flag("--with-data", a.with_data, "also copy the encrypted data files");

  add("pubkey", "print the node's public key text",
      [](const Node& node, Arguments&) { print_public_key(node); });

  auto* serve = add("serve", "run the node's daemon in the foreground until Ctrl-C or SIGTERM",
                    [](const Node& node, Arguments& a) {
                      // Left unset without --metrics. A given text has already passed the check on
                      // the option below, which calls the same parser.
                      std::optional<node::MetricsEndpoint> metrics;
                      if (!a.metrics.empty()) metrics = node::parse_metrics_endpoint(a.metrics);
                      // The dereference relies on the check of --log-level, which refuses what
                      // parse_level does not know. That check does not run on the default, so the
                      // initial "info" in Arguments must itself stay a valid level.
                      cli::serve(node, a.listen, metrics, *logging::parse_level(a.log_level));
                    });
  serve
      ->add_option("--listen", a.listen,
                   "the local IP address to listen on (default: every address); the port is "
                   "the port setting")
      ->type_name("ADDRESS");
  serve
      ->add_option("--metrics", a.metrics,
                   "serve Prometheus text metrics over HTTP at http://ADDRESS:PORT/metrics, on "
                   "that address only (an IP address; an IPv6 one in brackets: [::1]:9100)")
      ->type_name("ADDRESS:PORT")
      ->check(
          [](const std::string& text) -> std::string {
            if (node::parse_metrics_endpoint(text)) return "";
            return "takes ADDRESS:PORT with an IP address and a port from 1 to 65535 "
                   "(127.0.0.1:9100, [::1]:9100), not \"" +
                   text + "\"";
          },
          "");

  serve
      ->add_option("--log-level", a.log_level,
                   "the least level of the log lines written: error, warn, info (the default: "
                   "swaps, pushes, refusals, failures) or debug (also every connection, hello, "
                   "peer exchange and passed audit)")
      ->type_name("LEVEL")
      ->check(
          [](const std::string& text) -> std::string {
            if (logging::parse_level(text)) return "";
            return "takes error, warn, info or debug, not \"" + text + "\"";
          },
          "");

  // Made without `add`, so it has no action of its own: `peer` alone is a parse error, and execute
  // finds `peer add` as the chosen command.
  auto* peer = app.add_subcommand("peer", "add a peer: peer add ADDRESS PORT KEYTEXT")
                   ->group("Commands")
                   ->require_subcommand(1);
  auto* peer_add = peer->add_subcommand(
      "add", "record a peer and try a hello with it now (exit 1 when it is not reached)");
  commands.push_back({peer_add, [](const Node& node, Arguments& a) { add_peer(node, a.peer); }});
  peer_add->add_option("ADDRESS", a.peer.address, "the peer's IP address or host name")->required();
  peer_add->add_option("PORT", a.peer.port, "the peer's port")->required();
  peer_add->add_option("KEYTEXT", a.peer.key, "the peer's public key text ('korvane pubkey')")
      ->required();

  auto* peers = add("peers", "print every known peer, one line each",
                    [](const Node&, Arguments& a) { print_peers(a.full_keys, a.json); });
  peers->add_flag("--full-keys", a.full_keys, "show whole key texts, not their last 20 characters");
  peers->add_flag("--json", a.json, kJson);
  return commands;
}

void configure(CLI::App& app, Arguments& a) {
  app.set_version_flag("--version", "korvane " KORVANE_VERSION);
  app.add_option("--node", a.node,
                 "the node directory (default: the folder this program is in); other paths are "
                 "relative to the folder the command is started in")
      ->type_name("DIR");
  // execute uses the first two values and no more, so a second -p has to be refused by the Throw
  // policy rather than have its values added to the vector.
  app.add_option("-p", a.setting, "change a setting: -p ip ADDRESS, -p port PORT, -p SETTING VALUE")
      ->expected(2)
      ->option_text("SETTING VALUE")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Binds to the same vector as -p, which is why the two exclude each other. Added after -p
  // because get_option below has to find it.
  a.s_option =
      app.add_option("-s", a.setting,
                     "print the settings (-s), or change one as -p does (-s SETTING VALUE)")
          ->expected(0, 2)
          ->option_text("[SETTING VALUE]")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  a.s_option->excludes(app.get_option("-p"));
  app.add_flag("--test", a.test,
               "-test or --test: check that this node is reachable at its recorded ip and port "
               "(with korvane serve running) and, when a reached peer is known, that the peer "
               "can connect back");
  // Not shown in the help: what the bash completion asks for.
  app.add_option("--complete", a.complete, "names for the shell's completion: items or settings")
      ->check(CLI::IsMember({"items", "settings"}))
      ->group("");
  // No command at all is allowed for the sake of -p, -s and -test. Once one command is taken,
  // CLI11 no longer matches command names, so an item may be called like a command: `korvane
  // restore status DIR` restores the item status.
  app.require_subcommand(0, 1);
  // Lets a command pass options it does not know up to this level, so `korvane status --node DIR`
  // works too. Commands inherit this when they are created, so it must be set before add_commands
  // runs.
  app.fallthrough();
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
}

// After the commands were added: they would inherit it.
void add_examples(CLI::App& app) {
  app.footer(
      "Examples:\n"
      "  korvane -p port 20000\n"
      "  korvane insert photos ~/Pictures --glob '*.jpg'\n"
      "  korvane restore photos /tmp/photos\n"
      "  korvane backup /media/usb/node-backup --with-data\n"
      "  korvane serve\n"
      "  korvane peer add 198.51.100.7 46000 \"$(cat bob.pubkey)\"\n"
      "  korvane -test");
}

// The usage error line and the hint where to read more.
int usage_error(const std::string& message, const CLI::App& app) {
  std::string name = "korvane";
  // Follows the parsed commands down to the innermost one, so the hint names the help that fits:
  // for a wrong `peer add` it is korvane peer add --help.
  for (const CLI::App* level = &app; !level->get_subcommands().empty();) {
    level = level->get_subcommands().front();
    name += " " + level->get_name();
  }
  const std::string help = name + " --help";
  std::cerr << "korvane: " << terminal_safe(message) << "\nRun '" << help << "' for usage.\n";
  return kExitUsage;
}

// False when a write to standard output failed (a full disk, a closed pipe): what was asked for
// did not reach its reader, which a script must be able to tell from the status.
bool output_written() {
  std::cout.flush();
  // ferror also reports a write that failed earlier, when the final flush has nothing left to
  // write and succeeds.
  return !std::cout.fail() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// Keeps the message on one line of standard error, so that a newline in a library's text cannot
// split it, and returns kExitFailed for callers to pass on.
int failed(const std::string& message) {
  std::string line = message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::cerr << "korvane: " << terminal_safe(line) << '\n';
  return kExitFailed;
}

// "peer add" for a command below another one.
std::string command_name(const CLI::App& command) {
  std::string name = command.get_name();
  for (const CLI::App* parent = command.get_parent(); parent && parent->get_parent();
       parent = parent->get_parent()) {
    name = parent->get_name() + " " + name;
  }
  return name;
}

// Opens the node and runs the chosen command, mapping its outcome to the exit status.
int execute(const CLI::App& app, const std::vector<Command>& commands, Arguments& a) {
  const auto chosen = std::find_if(commands.begin(), commands.end(),
                                   [](const Command& c) { return c.app->parsed(); });
  const bool s_given = a.s_option->count() > 0;
  // CLI11 gives an option that may take no value one empty value when it has none.
  if (s_given && a.setting == std::vector<std::string>{""}) a.setting.clear();
  const std::string option = s_given ? "-s" : a.test ? "-test" : "-p";
  const std::string what = chosen != commands.end() ? command_name(*chosen->app) : option;
  try {
    // -p and -s count together as one, since the parser already refuses the pair. A bare -s has no
    // values left and is counted through s_given.
    const int options = (a.setting.empty() && !s_given ? 0 : 1) + (a.test ? 1 : 0);
    if (options > 1) throw UsageError("-test cannot be combined with -p or -s");
    if (chosen != commands.end() && options != 0) {
      throw UsageError(option + " cannot be combined with a command");
    }
    // Handled before the check that a command is needed, since --complete comes without one. When
    // the output fails, the status alone tells.
    if (!a.complete.empty()) {
      const Node node(a.node);
      print_names(a.complete);
      return output_written() ? kExitOk : kExitFailed;
    }
    if (chosen == commands.end() && options == 0) throw UsageError("a command is needed");
    if (s_given && a.setting.size() == 1) {
      throw UsageError("-s takes no argument (print the settings) or two (SETTING VALUE)");
    }
    // Constructed only after the checks above, so a wrong combination of options is refused before
    // the node is touched.
    const Node node(a.node);
    if (chosen != commands.end()) {
      chosen->action(node, a);
    } else if (a.test) {
      test_reachability(node);
    } else if (a.setting.empty()) {
      print_settings();
    } else {
      set_setting(a.setting.at(0), a.setting.at(1));
    }
    if (!output_written()) return failed("cannot write to standard output");
    return kExitOk;
  } catch (const UsageError& error) {
    // The handlers flush before the error line, so that what the command had already printed comes
    // first when both streams go to one place. The filesystem_error handler must stay above the
    // one for std::exception, its base class, which would otherwise take it.
    std::cout.flush();
    return usage_error(error.what(), app);
  } catch (const Failure& error) {
    std::cout.flush();
    return failed(error.what());
  } catch (const Interrupted&) {
    std::cout.flush();
    failed("interrupted; " + what + " stopped and changed nothing");
    return kExitInterrupted;
  } catch (const std::filesystem::filesystem_error& error) {
    // The library's text ("filesystem error: ...: No such file...") in the user's words: the
    // path and what the system said of it.
    std::cout.flush();
    std::string where = error.path1().string();
    if (!error.path2().empty()) where += ", " + error.path2().string();
    return failed(what + " failed: " + (where.empty() ? "" : where + ": ") +
                  error.code().message());
  } catch (const std::exception& error) {
    std::cout.flush();
    return failed(what + " failed: " + error.what());
  } catch (...) {
    std::cout.flush();
    return failed(what + " failed");
  }
}

// The number of single-letter edits that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // A single row of the table of edits is kept. After round i, row[j] is the cost of turning the
  // first i letters of `a` into the first j of `b`; `diagonal` saves the previous round's value at
  // j - 1, which the row has overwritten by then. For "ab" and "b" the row goes [0,1], [1,1],
  // [2,1], so the result is 1: drop the a. Two swapped neighbours cost 2.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "; did you mean 'status'?" for a word of the command line that the parser did not expect and
// that is a small slip away from a command's name; empty otherwise.
std::string suggestion(const CLI::App& app, const std::vector<std::string>& words,
                       const std::string& message) {
  for (const std::string& word : words) {
    if (word.empty() || word[0] == '-' || message.find(word) == std::string::npos) continue;
    std::string best;
    // The comparison is strict, so 3 is already too far, and on a tie the command added first
    // stays: `peerz` is one edit from both peer and peers and yields peer.
    std::size_t best_distance = 3;  // at most two slips
    // An empty filter gives all the commands of this level, where a call without an argument gives
    // the parsed ones. The `add` below peer is not among them.
    for (const CLI::App* command : app.get_subcommands({})) {
      const std::size_t distance = edit_distance(word, command->get_name());
      if (distance < best_distance) {
        best_distance = distance;
        best = command->get_name();
      }
    }
    if (!best.empty()) return "; did you mean '" + best + "'?";
  }
  return "";
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app("The operator's program of a korvane storage node.", "korvane");
  Arguments arguments;
  configure(app, arguments);
  const std::vector<Command> commands = add_commands(app, arguments);
  add_examples(app);
  // CLI11 has no single-dash long options; "-test" is the form the setup notice names.
  std::vector<std::string> words;
  // From last to first, because CLI11's parse for a vector takes its words from the back.
  for (int i = argc - 1; i >= 1; --i) {
    words.emplace_back(std::string_view(argv[i]) == "-test" ? "--test" : argv[i]);
  }
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp& call) {
    return app.exit(call);
  } catch (const CLI::CallForAllHelp& call) {
    return app.exit(call);
  } catch (const CLI::CallForVersion& call) {
    return app.exit(call);
  } catch (const CLI::ExtrasError& error) {
    // Extras are words that no option or command took, which is where a mistyped command shows up:
    // `korvane staus` ends here and is offered status.
    return usage_error(error.what() + suggestion(app, words, error.what()), app);
  } catch (const CLI::ParseError& error) {
    // The types caught above derive from ParseError, so this handler must come last; placed
    // earlier it would answer a request for help or the version as a usage error.
    return usage_error(error.what(), app);
  }
  return execute(app, commands, arguments);
}

}  // namespace korvane::cli

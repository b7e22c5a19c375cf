// The command table: argument shapes, the uniform 510/512 answers and the
// wiping of secret-bearing commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_conn_fixture.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The command table is checked at two levels. parse() finds a row with this exact-name lookup,
// which gives a pointer into the table or null, runs the argument parser with the row's syntax and
// flattens the result into one string, so that cases compare as text. The ControlDispatch fixture
// instead runs whole commands on an authenticated connection and keeps the argument buffer, which
// shows whether a command wiped what was typed. The table test ties the two together by checking
// the names, handlers and wipe flags that dispatch relies on.
const control_cmd_def_t *row(std::string_view name) {
  for (const control_cmd_def_t &def : control_command_table()) {
    if (def.name == name)
      return &def;
  }
  return nullptr;
}

// "args: A|B; kw: K=V|K2=V2; body: TEXT", or "error: TEXT".
std::string parse(std::string_view name, const std::string &text) {
  const control_cmd_def_t *def = row(name);
  if (!def)
    return "no such row";
  std::string error;
  control_cmd_args_t *args = control_cmd_parse_args(
      "CMD", def->syntax, text.size(), text.c_str(), &error);
  // A null result means the parser refused the text and left its reason in error; there is nothing
  // to free on this path.
  if (!args)
    return "error: " + error;
  std::string out = "args:";
  for (const char *a : smartlist_items<const char>(args->args))
    out += std::string(" ") + a;
  if (args->kwargs) {
    out += "; kw:";
    // A value without a key, as in the password and nonce rows, has an empty key and so prints as
    // "=0a0b"; a key without a value prints as "IfUnused=".
    for (const config_line_t *l = args->kwargs; l; l = l->next)
      out += std::string(" ") + l->key + "=" + l->value;
  }
  // An absent body leaves out this part altogether. The stored length is used, so the text need
  // not end at a zero byte.
  if (args->cmddata)
    out += "; body: " + std::string(args->cmddata, args->cmddata_len);
  // The argument strings belong to args, so it is freed after everything has been copied into out.
  control_cmd_args_free(args);
  return out;
}

TEST(ControlCommandTable, HasEveryRowOnceWithSyntax) {
  const auto table = control_command_table();
  // Adding or removing a command means changing this number.
  EXPECT_EQ(33u, table.size());
  for (const auto &def : table) {
    SCOPED_TRACE(std::string(def.name));
    EXPECT_NE(nullptr, def.syntax);
    EXPECT_NE(nullptr, def.handler);
    // Counts the rows with this name, the row itself included, so a duplicate gives 2.
    EXPECT_EQ(1, std::count_if(table.begin(), table.end(), [&](auto &d) {
                return d.name == def.name;
              }));
    // The plus sign and the wish for a body must go together in both directions: a body command
    // without the plus fails here, and so does a plus without a body.
    EXPECT_EQ(def.name[0] == '+', def.syntax->want_cmddata);
  }
  for (const char *secret : {"authenticate", "authchallenge", "add_onion",
                             "del_onion", "onion_client_auth_add"})
    EXPECT_EQ(CMD_FL_WIPE, row(secret)->flags) << secret;
}

// One parser case. The text is what follows the command name; a plus command's body begins after
// the first line end.
struct parse_row {
  const char *name;
  const char *command;
  std::string text;
  std::string expected;
};

TEST(ControlArguments, ParseByRowSyntax) {
  // In body rows the leading dot of an escaped line is removed and CRLF becomes LF: "..x\r\nA
  // 1\r\n" is stored as ".x\nA 1\n". A lone line end counts as an empty body. Elsewhere a line end
  // is trimmed at the end of the text but refused inside it.
  const parse_row rows[] = {
      {"missing argument", "signal", "", "error: Need at least 1 argument(s)"},
      {"argument where none is taken", "dropguards", "x",
       "error: Cannot accept more than 0 argument(s)"},
      {"positional and allowed keyword", "attachstream", "5 0 HOP=2",
       "args: 5 0; kw: HOP=2"},
      {"keyword not allowed", "attachstream", "5 0 FOO=1",
       "error: Unrecognized keyword argument \"FOO\""},
      {"keywords match in any case", "hsfetch", "x server=a",
       "args: x; kw: server=a"},
      {"quoted value", "setconf", "ORPort=9001 ContactInfo=\"a b\"",
       "args:; kw: ORPort=9001 ContactInfo=a b"},
      {"key without value", "setconf", "ExitPolicy", "args:; kw: ExitPolicy="},
      {"unterminated quote", "setconf", "a=\"b",
       "error: Cannot parse keyword argument(s)"},
      {"value required", "mapaddress", "x",
       "error: Cannot parse keyword argument(s)"},
      {"tab stays inside an argument", "getinfo", "a\tb c", "args: a\tb c"},
      {"line end trimmed", "getinfo", "a  b\r\n", "args: a b"},
      {"no arguments", "getinfo", "", "args:"},
      {"inner LF", "getinfo", "a\nb", "error: Unexpected body"},
      {"too few for the stream", "closestream", "1",
       "error: Need at least 2 argument(s)"},
      {"unlimited words", "closestream", "1 2 3 4", "args: 1 2 3 4"},
      {"body missing", "+loadconf", "", "error: Empty body"},
      {"body of nothing", "+loadconf", "\r\n", "error: Empty body"},
      {"body unescaped", "+loadconf", "\r\n..x\r\nA 1\r\n",
       "args:; body: .x\nA 1\n"},
      {"body command with keyword", "+postdescriptor",
       "purpose=general\r\nrouter x\r\n",
       "args:; kw: purpose=general; body: router x\n"},
      {"body command keyword not allowed", "+hspost", "FOO=1\r\nx\r\n",
       "error: Unrecognized keyword argument \"FOO\""},
      {"body command takes no words", "+loadconf", "x\r\ny\r\n",
       "error: Cannot accept more than 0 argument(s)"},
      {"quoted-string password", "authenticate", "\"pass \\\"word\"",
       "args:; kw: =pass \"word"},
      {"bare hex password", "authenticate", "0a0b", "args:; kw: =0a0b"},
      {"challenge nonce", "authchallenge", "SAFECOOKIE 00ff",
       "args: SAFECOOKIE; kw: =00ff"},
      {"onion keywords", "add_onion", "NEW:BEST ClientAuth=x Port=80",
       "args: NEW:BEST; kw: ClientAuth=x Port=80"},
      {"flag keyword", "closecircuit", "5 IfUnused", "args: 5; kw: IfUnused="},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected, parse(r.command, r.text));
  }
}

class ControlDispatch : public ControlConnTest {
 protected:
  // Runs COMMAND with TEXT as typed after authentication; returns the
  // reply and leaves the argument buffer in ARGS_AFTER.
  std::string run(const char *command, const std::string &text) {
    authenticate();
    // The connection holds its command name as a heap string, so the old one is freed before a new
    // copy takes its place.
    vek_free(conn->current_cmd);
    conn->current_cmd = vek_strdup(command);
    // Copies the terminating zero as well, since the handler works on this buffer in place. As a
    // member it survives the call, and the caller can see what was left in it.
    args_after.assign(text.c_str(), text.size() + 1);
    handle_control_command(conn, text.size(), args_after.data());
    return output();
  }
  std::string args_after;
};

TEST_F(ControlDispatch, UnknownNamesAndBadArgumentsAnswerUniformly) {
  // The table has this command under its plus name alone, so the plain spelling is unknown even
  // with a body attached.
  EXPECT_EQ("510 Unrecognized command \"LOADCONF\"\r\n",
            run("LOADCONF", "\r\nA 1\r\n"));
  EXPECT_EQ("510 Unrecognized command \"FROB\"\r\n", run("FROB", ""));
  // The reply repeats the name as it was typed, not the lower-case name of the row.
  EXPECT_EQ("512 Bad arguments to SiGnAl: Need at least 1 argument(s)\r\n",
            run("SiGnAl", ""));
  // Names match in any case.
  EXPECT_EQ("513 Invalid argument \"abc\"\r\n", run("hsFetch", "abc"));
  EXPECT_EQ("512 Malformed Onion Service id\r\n", run("del_onion", "abc"));
  // None of these refusals closes the connection, in contrast to a failed authentication.
  EXPECT_FALSE(marked());
}

// A case for the wipe test. Just the start of the reply is given, because the rest of it is not
// the point.
struct wipe_row {
  const char *name;
  const char *command;
  std::string text;
  const char *reply_start;
};

TEST_F(ControlDispatch, SecretRowsLeaveZerosInTheCommandBuffer) {
  // The last row closes the connection (nothing is written after it).
  const wipe_row rows[] = {
      {"parse error", "AUTHCHALLENGE", "SAFECOOKIE \"unterminated", "512 "},
      {"keyword not allowed", "ADD_ONION", "NEW:BEST Secret=1", "512 "},
      {"handler refusal", "ADD_ONION", "NEW:BEST Port=0", "512 "},
      {"authenticated", "AUTHENTICATE", "\"secret\"", "250 OK"},
      {"handler error", "AUTHCHALLENGE", "HMAC 00ff", "513 "},
  };
  // The rows leave the command by different ways: the parser's refusal, the handler's refusal and
  // success. The buffer has to be wiped on every one of them.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string reply = run(r.command, r.text);
    EXPECT_EQ(0u, reply.find(r.reply_start)) << reply;
    // The extra byte is the terminator: the whole buffer must be zero and must also have kept its
    // length.
    EXPECT_EQ(std::string(r.text.size() + 1, '\0'), args_after);
  }
}

TEST_F(ControlDispatch, OtherRowsKeepTheirArguments) {
  EXPECT_EQ("513 Invalid argument \"keep\"\r\n", run("HSFETCH", "keep"));
  // The explicit length of 5 brings the terminator into the comparison; without it the string
  // would end after "keep".
  EXPECT_EQ(std::string("keep\0", 5), args_after);
}

}  // namespace

#!/usr/bin/python3
"""corvane-dio's and corvane-dio-sim's completions, typed into real shells.

Each line of the table is typed at an interactive shell on a terminal (pexpect), followed by the
shell's own key for listing what it would complete there, and the words it offers are compared
with the row's. bash runs with bash-completion loaded, the script found by its loader as the
package installs it, and once more with the script sourced alone; zsh runs compinit with the
script in its fpath; fish finds the script in its completions path and answers `complete -C`.

    completion_test.py SHELL SOURCE_DIR CORVANE_DIO CORVANE_DIO_SIM
        SHELL: bash, bash-alone, zsh or fish. SOURCE_DIR "installed": the scripts where the
        package put them, each shell finding them by itself (bash-alone is then not run).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import pexpect

COMMANDS = "read write read-all write-all watch wait pulse panel".split()
CHANNELS = [str(channel) for channel in range(8)]

# (typed so far, the words offered). The last word of the line is the one being completed.
CASES = [
    ("corvane-dio ", COMMANDS),
    ("corvane-dio rea", ["read", "read-all"]),
    ("corvane-dio -H 10.0.0.7 --timeout 500 write-", ["write-all"]),
    ("corvane-dio --ho", ["--host", "--hosts-file"]),
    ("corvane-dio read-all --js", ["--json"]),
    ("corvane-dio --hosts-file ra", ["rack.txt"]),
    ("corvane-dio --log st", ["state.txt"]),
    ("corvane-dio --log=st", ["--log=state.txt"]),
    ("corvane-dio read ", CHANNELS),
    ("corvane-dio read 3 ", []),
    ("corvane-dio write 3 o", ["out", "output"]),
    ("corvane-dio -v write 3 out ", ["high", "low"]),
    ("corvane-dio write-all ", ["-", "@"]),
    ("corvane-dio write-all @s", ["@state.txt"]),
    ("corvane-dio write-all @rack.txt ", []),
    ("corvane-dio watch ", []),
    ("corvane-dio pa", ["panel"]),
    ("corvane-dio --hosts-file rack.txt panel --web-", ["--web-allow-remote"]),
    ("corvane-dio panel --web 8080 ", []),
    # A target holds ":" (and a range "-"): the words after it are counted as ever.
    ("corvane-dio -H 127.0.0.1:15001 ", COMMANDS),
    ("corvane-dio -H 127.0.0.1:15001 write 3 out h", ["high"]),
    ("corvane-dio -H 10.0.0.1:6000-6255 --hosts-file rack.txt rea", ["read", "read-all"]),
    ("corvane-dio -H [::1]:5001 -H 127.0.0.1:5002 wait 4 ", ["high", "low"]),
    # Targets: loopback by name's start, the default port after a colon.
    ("corvane-dio --host 127.0.0.", ["127.0.0.1"]),
    ("corvane-dio -H 10.0.0.7:", ["10.0.0.7:5001"]),
    ("corvane-dio -H [::1]:", ["[::1]:5001"]),
    ("corvane-dio -H 10.0.0.7:5001 -H ", None),  # hosts, checked below: loopback among them
    ("corvane-dio wait ", CHANNELS),
    ("corvane-dio wait 2 l", ["low"]),
    ("corvane-dio pulse ", CHANNELS),
    ("corvane-dio pulse 2 ", ["high", "low"]),
    ("corvane-dio pulse 2 high ", []),
    ("corvane-dio-sim --qu", ["--quiet"]),
    ("corvane-dio-sim --fault-device 3 --bad-l", ["--bad-length", "--bad-level"]),
    ("corvane-dio-sim ", []),
]


def help_options(program):
    """Every option name in PROGRAM's --help."""
    text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    section = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    return sorted(set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", section)))


class Shell:
    """An interactive shell on a terminal, in a folder of its own with the test's files."""

    LIST, END = "\x18l", "\x18e"  # Ctrl-X l lists the completions; Ctrl-X e prints the markers

    def __init__(self, kind, source_dir, bin_dir, home):
        self.kind = kind
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", HOME=home, TERM="dumb",
                   INPUTRC="/dev/null", HOSTFILE=os.path.join(home, "hosts"), LC_ALL="C.UTF-8")
        installed = source_dir == "installed"
        scripts = os.path.join(source_dir, "packaging")
        if kind.startswith("bash"):
            if not installed:
                completions = os.path.join(home, "bash-completion", "completions")
                os.makedirs(completions)
                for name in ("corvane-dio", "corvane-dio-sim"):
                    os.symlink(os.path.join(scripts, "bash-completion", "corvane-dio"),
                               os.path.join(completions, name))
                env["BASH_COMPLETION_USER_DIR"] = os.path.join(home, "bash-completion")
            loading = (
                "source /usr/share/bash-completion/bash_completion"
                if kind == "bash"
                else f"source {scripts}/bash-completion/corvane-dio"
            )
            rc = f"""PS1='$ '
{loading}
bind 'set completion-display-width 0'
bind 'set completion-query-items -1'
bind 'set page-completions off'
bind 'set bell-style none'
bind '"\\C-xl": possible-completions'
bind -x '"\\C-xe": printf "<<BEGIN>>\\n<<END>>\\n"'
printf %s "$COMP_WORDBREAKS" > {home}/wordbreaks
"""
            with open(os.path.join(home, "bashrc"), "w") as out:
                out.write(rc)
            command, args = "bash", ["--rcfile", os.path.join(home, "bashrc"), "--noprofile", "-i"]
        elif kind == "zsh":
            # What the completion system offers is taken as it is added, then printed at once.
            rc = f"""PS1='$ '
{"" if installed else f"fpath=({scripts}/zsh-completion $fpath)"}
autoload -Uz compinit && compinit -u -d {home}/zcompdump
unsetopt AUTO_LIST BEEP
typeset -ga offered
compadd() {{
  if (( ${{@[(I)-[OAD]*]}} )); then builtin compadd "$@"; return; fi
  local -a added
  builtin compadd -A added "$@"
  offered+=("${{(@)${{(@Q)added}}/#/$IPREFIX}}")
  builtin compadd "$@"
}}
print-offered() {{ print -rl -- "" "<<BEGIN>>" "${{(@ou)offered}}" "<<END>>"; offered=() }}
zle -N print-offered
bindkey '^Xl' complete-word
bindkey '^Xe' print-offered
"""
            with open(os.path.join(home, ".zshrc"), "w") as out:
                out.write(rc)
            env["ZDOTDIR"] = home
            command, args = "zsh", ["-i"]
        else:
            self.env = env
            # Found by each program's name, as installed.
            self.fish_path = ""
            if not installed:
                self.fish_path = os.path.join(home, "fish")
                os.makedirs(self.fish_path)
                for name in ("corvane-dio", "corvane-dio-sim"):
                    os.symlink(os.path.join(scripts, "fish-completion", "corvane-dio.fish"),
                               os.path.join(self.fish_path, name + ".fish"))
            return
        self.start = lambda: self.spawn(command, args, env, home)
        if kind == "zsh":
            self.start()

    def spawn(self, command, args, env, home):
        self.process = pexpect.spawn(command, args, env=env, cwd=home, encoding="utf-8",
                                     dimensions=(50, 300), timeout=20)
        self.process.expect_exact("$ ")
        self.sync()

    def sync(self):
        """Empties the line and reads the terminal up to here."""
        self.process.send("\x15" + self.END)
        self.process.expect_exact("<<BEGIN>>")
        self.process.expect_exact("<<END>>")

    def offered(self, line):
        if self.kind == "fish":
            script = f"set -p fish_complete_path {self.fish_path}; " if self.fish_path else ""
            script += f"complete -C {quote(line)}"
            result = subprocess.run(["fish", "-c", script], env=self.env,
                                    cwd=self.env["HOME"], capture_output=True, text=True,
                                    check=True, timeout=20)
            return sorted({entry.split("\t")[0] for entry in result.stdout.splitlines()})
        # A new bash for each line: after a list of no words, bash's next list inserts a single
        # word instead of showing it.
        if self.kind != "zsh":
            self.start()
        self.process.send(line + self.LIST + self.END)
        self.process.expect_exact("<<BEGIN>>")
        shown = self.process.before
        self.process.expect_exact("<<END>>")
        if self.kind == "zsh":
            shown = self.process.before
            words = [w for w in shown.replace("\r", "").split("\n") if w]
        else:
            # possible-completions prints a line per word between the line typed and the line
            # shown again below them.
            lines = shown.split("\r\n")
            typed = [i for i, text in enumerate(lines) if text == f"$ {line}"]
            words = lines[typed[0] + 1 : typed[-1]] if typed else [f"(not read from {shown!r})"]
            self.process.close()
            return sorted(set(words))
        self.sync()
        return sorted(set(words))


def quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def as_bash_shows(line, words, breaks):
    """bash replaces only what follows the last of the word's ':', '@' or '=' that it splits
    words at (bash-completion takes '@' out of them), and lists that."""
    word = line.split(" ")[-1]
    kept = max(word.rfind(c) for c in ":@=" if c in breaks) + 1
    return sorted({w[kept:] for w in words})


def main():
    kind, source_dir = sys.argv[1:3]
    home = tempfile.mkdtemp()
    try:
        # The programs by their own names, first on PATH.
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        for program in sys.argv[3:5]:
            os.symlink(os.path.abspath(program), os.path.join(bin_dir, os.path.basename(program)))
        for name in ("rack.txt", "state.txt"):
            open(os.path.join(home, name), "w").close()
        with open(os.path.join(home, "hosts"), "w") as out:
            out.write("127.0.0.1 localhost\n")
        cases = list(CASES)
        # Every option of --help, and nothing that is not one.
        for program in ("corvane-dio", "corvane-dio-sim"):
            options = help_options(os.path.join(bin_dir, program))
            cases.append((f"{program} -", options))
            cases.append((f"{program} --", [o for o in options if o.startswith("--")]))
        shell = Shell(kind, source_dir, bin_dir, home)
        failures = 0
        for line, wanted in cases:
            offered = shell.offered(line)
            if wanted is None:
                ok = "127.0.0.1" in offered and all(":" not in w or w == "[::1]" for w in offered)
                wanted = "127.0.0.1 and names, no port"
            else:
                if kind.startswith("bash"):
                    with open(os.path.join(home, "wordbreaks")) as breaks:
                        wanted = as_bash_shows(line, wanted, breaks.read())
                ok = offered == sorted(wanted)
            if not ok:
                print(f"FAIL ({kind}): {line!r} offers {offered}, not {wanted}")
                failures += 1
        if len(help_options(os.path.join(bin_dir, "corvane-dio"))) < 10:
            print("FAIL: corvane-dio --help names too few options")
            failures += 1
        if failures:
            print(f"{failures} failure(s) of {len(cases)} lines in {kind}")
            return 1
        print(f"PASS: {len(cases)} lines completed in {kind}")
        return 0
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

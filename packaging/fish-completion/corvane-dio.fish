# fish completion for corvane-dio and corvane-dio-sim: their options (read from the program's own
# --help, so that they never fall behind), corvane-dio's commands and the words each takes,
# targets, and files where a file is wanted (--hosts-file, --log, write-all @FILE).
# Installed to /usr/share/fish/vendor_completions.d/ under both programs' names; fish loads it the
# first time either is completed, and the second load changes nothing.
set -q __corvane_dio_completion_loaded; and return
set -g __corvane_dio_completion_loaded 1

# The options in PROGRAM's --help, one a line: the name, then " <VALUE>" for one that takes one.
function __corvane_dio_options -a program
    command $program --help 2>/dev/null | awk '
        /^Options:/ { on = 1; next }
        on && /^[^ ]/ { on = 0 }
        on && /^  -/ {
            count = 0; value = ""
            for (i = 1; i <= NF; i++) {
                word = $i; sub(/,$/, "", word)
                if (word ~ /^--?[A-Za-z]/) names[++count] = word
                else { if (word ~ /^<.*>$/) value = " " word; break }
            }
            for (i = 1; i <= count; i++) print names[i] value
        }'
end

function __corvane_dio_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l options (__corvane_dio_options $words[1])
    set -l takes_value (string match -r -- '^\S+(?= <)' $options)

    if test (basename -- $words[1]) = corvane-dio-sim
        string match -q -- '-*' $cur; and not string match -q -- '*=*' $cur
        and string replace -r -- ' .*' '' $options
        return
    end

    set -l value_of
    set -l given ''
    if string match -qr -- '^--[^=]+=' $cur
        set value_of (string replace -r -- '=.*' '' $cur)
        set given $value_of=
        set cur (string replace -r -- '^[^=]*=' '' $cur)
    else if contains -- "$words[-1]" $takes_value
        set value_of $words[-1]
    end
    if test -n "$value_of"
        switch $value_of
            case --hosts-file --log
                __fish_complete_path $cur | string replace -r -- '^' $given
            case -H --host
                if string match -qr -- '^\[.*\]:|^[^[].*:' $cur
                    echo $given(string replace -r -- ':[^:]*$' '' $cur):5001
                else
                    printf '%s\n' 127.0.0.1 '[::1]' (__fish_print_hostnames) | string replace -r -- '^' $given
                end
        end
        return
    end

    if string match -q -- '-*' $cur
        string replace -r -- ' .*' '' $options
        return
    end

    # The command given so far, and how many of its words come before this one.
    set -l command ''
    set -l position 0
    set -l skip 0
    for word in $words[2..-1]
        if test $skip = 1
            set skip 0
        else if contains -- $word $takes_value
            set skip 1
        else if not string match -q -- '-*' $word
            if test -z "$command"
                set command $word
            else
                set position (math $position + 1)
            end
        end
    end

    set -l channels 0 1 2 3 4 5 6 7
    set -l levels low high
    switch $command:$position
        case ':*'
            printf '%s\n' read write read-all write-all watch wait pulse panel
        case read:0 write:0 wait:0 pulse:0
            printf '%s\n' $channels
        case write:1
            printf '%s\n' in out input output
        case write:2 wait:1 pulse:1
            printf '%s\n' $levels
        case write-all:0
            if string match -q -- '@*' $cur
                # A file to take SETTINGS, or read-all's output, from.
                __fish_complete_path (string sub -s 2 -- $cur) | string replace -r -- '^' @
            else
                printf '%s\n' - @
            end
    end
end

complete -c corvane-dio -f -a '(__corvane_dio_complete)'
complete -c corvane-dio-sim -f -a '(__corvane_dio_complete)'

// Completion scripts. Each one asks the program itself for candidates through the hidden
// completion-request command, so the scripts never need regenerating when commands change.
// Placeholders: @PROG@ the program's name, @FUNC@ the same made safe for a function name,
// @REQUEST@ the hidden command to call (with or without descriptions).
#include <string>

#include "platform/cli/execute.h"

namespace tarn::cli {
namespace {

// bash may split --shell=ba into three pieces, so the script glues them, asks about the whole word
// and cuts what bash will keep from the answers: full has 10 characters, the last piece 2, strip
// is 8, and a line --shell=bash is offered as bash. A failed run, or a last line that is not a
// colon and digits, offers nothing. Bits are tested in order: 1 stops, 16 and 8 offer directories
// or files instead, and the others matter only after those. The raw string needs a named delimiter
// because the text contains a parenthesis followed by a double quote.
constexpr std::string_view kBash = R"script(# bash completion for @PROG@
#
# Candidates come from "@PROG@ @REQUEST@ <words before the cursor> <word under the cursor>":
# one per line (value, optionally a tab and a description), then ":<directive bits>".

# The word as the program receives it once the shell has removed its quoting: backslashes,
# '...' and "..." (an unclosed quote runs to the end). Nothing is expanded, so a word on the
# line never runs anything. The result is left in REPLY.
__@FUNC@_dequote() {
    local in=$1 out="" c quote="" i
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=""; else out+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=""
            elif [[ $c == '\' && ${in:i+1:1} == [\$\`\"\\] ]]; then
                i=$((i + 1))
                out+=${in:i:1}
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == '\' ]]; then
            i=$((i + 1))
            out+=${in:i:1}
        else
            out+=$c
        fi
    done
    REPLY=$out
}

__@FUNC@_complete() {
    local line=${COMP_LINE:0:COMP_POINT} pos=0 i word glued
    local -a joined=()
    # COMP_WORDS breaks words at characters such as '=' and ':'. Glue back the pieces that
    # have no blank between them on the command line, so the program sees words as typed.
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        glued=1
        while ((pos < ${#line})) && [[ ${line:pos:1} == [[:space:]] ]]; do
            pos=$((pos + 1))
            glued=0
        done
        if ((i > 0 && glued && ${#joined[@]} > 0)); then
            joined[${#joined[@]}-1]+=$word
        else
            joined+=("$word")
        fi
        pos=$((pos + ${#word}))
    done

    local cur=${COMP_WORDS[COMP_CWORD]} full=${joined[${#joined[@]}-1]}
    [[ $cur == "=" || $cur == ":" ]] && cur=""
    local prog=${joined[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog:2}
    local -a args=()
    for word in "${joined[@]:1}"; do
        __@FUNC@_dequote "$word"
        args+=("$REPLY")
    done
    # Candidates complete the whole word; the shell replaces only its own last piece.
    __@FUNC@_dequote "$full"
    full=$REPLY
    __@FUNC@_dequote "$cur"
    local strip=$((${#full} - ${#REPLY}))

    local out
    out=$("$prog" @REQUEST@ "${args[@]}" 2>/dev/null) || return 0
    local -a lines=()
    mapfile -t lines <<<"$out"
    local last=${lines[${#lines[@]}-1]}
    [[ $last =~ ^:([0-9]+)$ ]] || return 0
    local directive=${BASH_REMATCH[1]}
    unset 'lines[${#lines[@]}-1]'
    ((directive & 1)) && return 0

    if ((directive & 16)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "${full:strip}")
        return 0
    fi

    local -a names=() descs=()
    local l name n
    for l in "${lines[@]}"; do
        [[ -z $l ]] && continue
        name=${l%%$'\t'*}
        if ((directive & 8)); then
            names+=("$name")
            continue
        fi
        # The program may match without regard to case; the whole word is then replaced.
        [[ ${name,,} == "${full,,}"* ]] || continue
        names+=("${name:strip}")
        if [[ $l == *$'\t'* ]]; then descs+=("${l#*$'\t'}"); else descs+=(""); fi
    done

    if ((directive & 8)); then
        # The candidates are file extensions: offer directories and files that carry one.
        local f ext
        compopt -o filenames 2>/dev/null
        COMPREPLY=()
        while IFS= read -r f; do
            if [[ -d $f ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for ext in "${names[@]}"; do
                [[ $f == *."$ext" ]] && COMPREPLY+=("$f") && break
            done
        done < <(compgen -f -- "${full:strip}")
        return 0
    fi

    if ((${#names[@]} == 0)); then
        ((directive & 4)) || compopt -o default 2>/dev/null
        COMPREPLY=()
        return 0
    fi
    ((directive & 2)) && compopt -o nospace 2>/dev/null
    ((directive & 32)) && compopt -o nosort 2>/dev/null
    # A value with blanks, quotes or other special characters must reach the line as one word:
    # readline quotes what it inserts (and closes a quote the user opened) when told the
    # candidates are file names. Plain candidates do without, so a directory of the same name
    # never earns them a slash.
    for n in "${names[@]}"; do
        if [[ $n == *[^A-Za-z0-9_./:@%+,=-]* ]]; then
            compopt -o filenames 2>/dev/null
            break
        fi
    done

    # Descriptions only when bash lists the choices; a lone candidate is inserted as is.
    if [[ ${COMP_TYPE:-} == 63 && ${#names[@]} -gt 1 ]]; then
        local width=0 desc cols=${COLUMNS:-80}
        for n in "${names[@]}"; do ((${#n} > width)) && width=${#n}; done
        COMPREPLY=()
        for i in "${!names[@]}"; do
            desc=${descs[i]}
            if [[ -n $desc ]]; then
                n=$(printf '%-*s  (%s)' "$width" "${names[i]}" "$desc")
                ((${#n} >= cols)) && n="${n:0:cols-5}...)"
                COMPREPLY+=("$n")
            else
                COMPREPLY+=("${names[i]}")
            fi
        done
        return 0
    fi
    COMPREPLY=("${names[@]}")
    return 0
}

complete -F __@FUNC@_complete @PROG@
)script";

// The raw string opens directly with #compdef, since compinit looks for that tag on a file's first
// line. The answer must end in a colon and a number, which :<-> checks, and that line is dropped
// before the rest are used. The mask 24 covers bits 8 and 16: for file names the --flag= part is
// moved out of PREFIX, or the file helpers would take it as part of the path. Escaping colons
// keeps a value whole: host:80 with the description web becomes host\:80:web. Bit 2 suppresses the
// added space and 32 keeps the given order.
constexpr std::string_view kZsh = R"script(#compdef @PROG@
# zsh completion for @PROG@
#
# Candidates come from "@PROG@ @REQUEST@ <words before the cursor> <word under the cursor>":
# one per line (value, optionally a tab and a description), then ":<directive bits>".

_@FUNC@() {
    local -a args lines candidates sortopt suffix
    local out directive line name desc ext
    local -a exts
    # Words as the program would receive them: quoting removed.
    args=("${(@Q)words[2,CURRENT]}")
    # The word under the cursor as PREFIX and SUFFIX hold it: without a quote the user opened
    # and has not closed yet, which removing the quoting above would keep.
    args[-1]=${(Q)PREFIX}${(Q)SUFFIX}
    out=$("${(Q)words[1]}" @REQUEST@ "${args[@]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    [[ ${lines[-1]} == :<-> ]] || return 1
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    (( directive & 1 )) && return 1

    # File names in "--flag=value" complete after the equals sign.
    if (( directive & 24 )) && [[ $PREFIX == -*=* ]]; then
        compset -P '*='
    fi
    if (( directive & 16 )); then
        _path_files -/
        return
    fi
    if (( directive & 8 )); then
        for line in "${lines[@]}"; do
            [[ -n $line ]] && exts+=("${line%%$'\t'*}")
        done
        _files -g "*.(${(j:|:)exts})"
        return
    fi

    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # _describe splits at the first unescaped colon.
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            candidates+=("$name:$desc")
        else
            candidates+=("$name")
        fi
    done

    if (( ${#candidates} == 0 )); then
        (( directive & 4 )) && return 1
        _files
        return
    fi
    (( directive & 2 )) && suffix=(-S '')
    (( directive & 32 )) && sortopt=(-V)
    # The program may match without regard to case; let zsh accept what it offers.
    _describe "${sortopt[@]}" -t @FUNC@-completions 'completions' candidates "${suffix[@]}" \
        -M 'm:{[:lower:][:upper:]}={[:upper:][:lower:]}'
}

# Autoloaded from fpath the file body runs as the function; sourced, it registers itself.
if [[ ${zsh_eval_context[-1]:-} == loadautofunc ]]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROG@
fi
)script";

// set keeps the exit status of the command it substitutes, so the following "or return" catches a
// failed run. The last line loses its colon to give the bits: :20 is 16 plus 4, so bitand with 16
// is not zero and directories are offered before 4 is looked at. Ordinary lines are printed
// unchanged, because fish itself reads a value, a tab and a description. Erasing earlier
// completions first keeps a second load from adding to them, and -f turns off fish's own file
// names, so these appear only where the function asks for them.
constexpr std::string_view kFish = R"script(# fish completion for @PROG@
#
# Candidates come from "@PROG@ @REQUEST@ <words before the cursor> <word under the cursor>":
# one per line (value, optionally a tab and a description), then ":<directive bits>".

function __@FUNC@_complete
    set -l args (commandline -opc)
    set -l prog $args[1]
    set -e args[1]
    set -l typed (commandline -ct)
    # The program gets the word without its quoting, as the earlier words come.
    set -l word (commandline -ct | string unescape)
    set -l out ($prog @REQUEST@ $args "$word" 2>/dev/null)
    or return
    set -q out[1]; or return
    string match -qr '^:[0-9]+$' -- $out[-1]; or return
    set -l directive (string sub -s 2 -- $out[-1])
    set -e out[-1]

    test (math "bitand($directive, 1)") -ne 0; and return
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories "$typed" ''
        return
    end
    if test (math "bitand($directive, 8)") -ne 0
        for ext in $out
            __fish_complete_suffix "$typed" .(string split -f1 \t -- $ext)
        end
        return
    end
    if not set -q out[1]
        test (math "bitand($directive, 4)") -eq 0; and __fish_complete_path "$typed"
        return
    end
    printf '%s\n' $out
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)script";

// The @( ) wrappers keep single results as arrays; without them one line of output would be a
// string and $out[-1] its last character. The Count tests guard the ranges, because 0..-1 counts
// downwards and would pick elements instead of none. The pattern test on the last line also fills
// $Matches, from which the bits are read. A value with special characters goes into single quotes
// with inner ones doubled, so it's becomes 'it''s'. A missing description is replaced by the name
// because CompletionResult rejects an empty tooltip.
constexpr std::string_view kPowershell = R"script(# powershell completion for @PROG@
#
# Candidates come from "@PROG@ @REQUEST@ <words before the cursor> <word under the cursor>":
# one per line (value, optionally a tab and a description), then ":<directive bits>".

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # Words before the cursor as typed; the word under the cursor comes last, even when empty.
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $arguments = @()
    if ($elements.Count -gt 1) { $arguments = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # Older releases drop empty arguments on their way to a native program.
        if ($PSVersionTable.PSVersion -lt [version]'7.3.0') { $arguments += '""' } else { $arguments += '' }
    }

    $out = @(& $program @REQUEST@ @arguments 2>$null)
    if ($out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = @($out[0..($out.Count - 2)]) }
    if ($directive -band 1) { return }

    if ($directive -band 16) {
        Get-ChildItem -Directory -Path "$WordToComplete*" -ErrorAction SilentlyContinue |
            ForEach-Object {
                [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderContainer', $_.Name)
            }
        return
    }
    if ($directive -band 8) {
        $exts = @($lines | Where-Object { $_ -ne '' } | ForEach-Object { ($_ -split "`t")[0] })
        Get-ChildItem -Path "$WordToComplete*" -ErrorAction SilentlyContinue |
            Where-Object { $_.PSIsContainer -or $exts -contains $_.Extension.TrimStart('.') } |
            ForEach-Object {
                [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', $_.Name)
            }
        return
    }

    $results = @()
    foreach ($line in $lines) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        if (-not $name.StartsWith($WordToComplete)) { continue }
        $text = $name
        if ($text -match '[\s''"`$;,(){}@|&<>#]') { $text = "'" + ($text -replace "'", "''") + "'" }
        $results += [System.Management.Automation.CompletionResult]::new($text, $name, 'ParameterValue', $desc)
    }
    if ($results.Count -gt 0) { return $results }
    # Returning nothing falls back to file names; when those are not wanted, offer the typed
    # word itself, which leaves the line as it is. (With nothing typed there is no such word.)
    if (($directive -band 4) -and $WordToComplete -ne '') {
        [System.Management.Automation.CompletionResult]::new($WordToComplete, $WordToComplete, 'ParameterValue', $WordToComplete)
    }
}
)script";

// @PROG@ is the only placeholder in the help texts, so CompletionHelp fills in nothing else. Here
// it stands both in the command to run and in the name of the installed file.
constexpr std::string_view kBashHelp = R"text(Generate the autocompletion script for the bash shell.

To load completions in your current shell session:

	source <(@PROG@ completion bash)

To load completions for every new session, execute once:

	@PROG@ completion bash > /etc/bash_completion.d/@PROG@

You will need to start a new shell for this setup to take effect.
)text";

// The file name needs its leading underscore, because compinit scans fpath for files named that
// way. Loaded from there, the script takes the autoload branch at its end; sourced, it takes the
// compdef branch, which needs compinit to have run.
constexpr std::string_view kZshHelp = R"text(Generate the autocompletion script for the zsh shell.

If shell completion is not already enabled in your environment you will need
to enable it.  You can execute the following once:

	echo "autoload -U compinit; compinit" >> ~/.zshrc

To load completions in your current shell session:

	source <(@PROG@ completion zsh)

To load completions for every new session, save the script as _@PROG@ in a
directory of your fpath, for example:

	@PROG@ completion zsh > "${fpath[1]}/_@PROG@"

You will need to start a new shell (or run compinit again) for this setup to take effect.
)text";

// fish looks for a command's completions in a file named after that command, so the name before
// .fish has to be the program's own.
constexpr std::string_view kFishHelp = R"text(Generate the autocompletion script for the fish shell.

To load completions in your current shell session:

	@PROG@ completion fish | source

To load completions for every new session, execute once:

	@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish

You will need to start a new shell for this setup to take effect.
)text";

// Out-String joins the output lines into one string; Invoke-Expression would otherwise receive
// them one at a time and could not evaluate a block that spans lines.
constexpr std::string_view kPowershellHelp =
    R"text(Generate the autocompletion script for powershell.

To load completions in your current shell session:

	@PROG@ completion powershell | Out-String | Invoke-Expression

To load completions for every new session, add the output of the above command
to your powershell profile.
)text";

// Edits the string in place, from left to right. The pattern must not be empty: an empty one is
// found at every position, and with a non-empty replacement the loop would not end. The callers
// pass fixed placeholders.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // is not replaced again. With @PROG@ at index 10 and the name tool, it goes on at 14.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// Picks a template by exact, case-sensitive name. Anything but bash, zsh or fish gets the
// powershell text, so a caller that must refuse unknown shells has to check first.
std::string CompletionHelp(std::string_view shell, std::string_view program) {
  // Copied into a string because the templates are views of constant text and ReplaceAll edits in
  // place.
  std::string help(shell == "bash"   ? kBashHelp
                   : shell == "zsh"  ? kZshHelp
                   : shell == "fish" ? kFishHelp
                                     : kPowershellHelp);
  ReplaceAll(help, "@PROG@", program);
  return help;
}

// Chooses a template as CompletionHelp does, with powershell again for an unknown name, then fills
// in three placeholders. For my-tool without descriptions, the bash script defines
// __my_tool_complete, registers it for my-tool and calls __completeNoDesc.
std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions) {
  std::string script(shell == "bash"   ? kBash
                     : shell == "zsh"  ? kZsh
                     : shell == "fish" ? kFish
                                       : kPowershell);
  std::string func(program);
  for (char& c : func) {
    // Tests ASCII ranges directly, so the result does not depend on the locale. A non-ASCII letter
    // becomes one underscore per byte, for example two for an é in UTF-8.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  // func holds only letters, digits and underscores by now, so it cannot bring in a placeholder
  // for the later passes.
  ReplaceAll(script, "@FUNC@", func);
  ReplaceAll(script, "@PROG@", program);
  // The scripts are otherwise the same with or without descriptions; each copes with lines that
  // have no tab, so only the hidden command's name differs.
  ReplaceAll(script, "@REQUEST@", descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return script;
}

}  // namespace tarn::cli

#!/usr/bin/env bash
# Drives the bash completion of the kx tools as the shell does at a TAB: COMP_LINE,
# COMP_POINT, COMP_WORDS and COMP_CWORD set for a command line, the completion function
# called, COMPREPLY checked, on the corpus images and the sample floppy.
#
# Usage: completion_test.sh COMPLETION_SCRIPT TOOL_DIR CORPUS_DIR SAMPLE_IMAGE UNSAFE_IMAGE_WRITER
set -u
script=$1 tools=$2 corpus=$3 sample=$4 writer=$5
export PATH="$tools:$PATH" TZ=UTC
work=$(mktemp -d "${TMPDIR:-/tmp}/kx-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
export KXSESSION=$work/session HOME=$work
unset KXCWD KXHD0 KXHD5 KXFD0 KXFD1
# shellcheck source=/dev/null
source "$script"
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# Sets what the shell sets for a TAB at the end of LINE (unquoted words, cut at blanks and
# around ":" as the shell cuts COMP_WORDS) and calls the completion function of the tool.
complete_at_end() {
  local line=$1 rest word
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  rest=$line
  while [[ -n $rest ]]; do
    rest=${rest#"${rest%%[! ]*}"}
    [[ -z $rest ]] && break
    word=${rest%%[ :]*}
    if [[ -z $word ]]; then
      COMP_WORDS+=(":")
      rest=${rest:1}
    else
      COMP_WORDS+=("$word")
      rest=${rest:${#word}}
    fi
    # An escaped blank stays inside the word.
    while [[ ${COMP_WORDS[-1]} == *\\ && $rest == " "* ]]; do
      word=${rest:1}
      word=${word%%[ :]*}
      COMP_WORDS[-1]+=" $word"
      rest=${rest:$((${#word} + 1))}
    done
  done
  [[ $line == *" " || $line == *: ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  "$(complete -p "${COMP_WORDS[0]##*/}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')" \
    "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "$prev"
}

# expect LINE WORD... : the replies, in any order, are exactly the WORDs.
expect() {
  local line=$1
  shift
  complete_at_end "$line"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [[ $got == "$want" ]] || fail "'$line': got [${got//$'\n'/ }] instead of [${want//$'\n'/ }]"
}

# expect_line LINE RESULT: one reply, and the line it makes when the shell puts it in place
# of the word being typed (what follows the last blank or ":").
expect_line() {
  local line=$1 result=$2
  complete_at_end "$line"
  if ((${#COMPREPLY[@]} != 1)); then
    fail "'$line': ${#COMPREPLY[@]} replies [${COMPREPLY[*]}] instead of one"
    return
  fi
  local word=${COMP_WORDS[COMP_CWORD]}
  [[ $word == ":" ]] && word=""
  local made=${line%"$word"}${COMPREPLY[0]}
  [[ $made == "$result" ]] || fail "'$line' became '$made' instead of '$result'"
}

# ---------------------------------------------------------------- paths from the images
export KXFD0=$corpus/v1-floppy.img
expect_line "kxls fd0:/u" "kxls fd0:/usr/"
expect_line "kxls -l fd0:/usr/sp" "kxls -l fd0:/usr/spool/"
expect "kxls fd0:/usr/s" /usr/spool/ /usr/src/
expect_line "kxcat fd0:/etc/mo" "kxcat fd0:/etc/motd"
expect_line "kxcat -a fd0:/etc/rc fd0:/etc/pa" "kxcat -a fd0:/etc/rc fd0:/etc/passwd"
expect "kxcat fd0:/nowhere/" 
expect "kxcat fd0:/etc/rc/" 
expect_line "kxcwd fd0:/usr/ad" "kxcwd fd0:/usr/adm/"
expect "kxcwd fd0:/usr/" /usr/dos/ /usr/lib/ /usr/test/ /usr/adm/ /usr/src/ /usr/ast/ /usr/spool/
expect "kxcwd fd0:/usr/ast/" /usr/ast/.elm/
expect "kxcwd fd0:/ /" 
# After the device only: the current directory of that device.
KXCWD=fd0:/usr/src expect "kxls fd0:" fourteen_chars thirteenchars cmd/
# Without a device: the device and directory of KXCWD.
KXCWD=fd0:/usr expect "kxcat a" adm/ ast/
KXCWD=fd0:/usr expect "kxcat /u" /usr/
KXCWD=fd0:/usr expect_line "kxcat ast/.e" "kxcat ast/.elm/"
# A drive whose variable is not set, a device that does not exist: nothing.
expect "kxls fd1:/"
expect "kxls fdx:/"

# Names that the shell must quote, from the sample floppy.
KXFD0=$sample expect_line "kxcat fd0:/doc/wi" "kxcat fd0:/doc/with\\ space.txt"
KXFD0=$sample expect_line "kxcat fd0:/doc/with\\ s" "kxcat fd0:/doc/with\\ space.txt"

# ---------------------------------------------------------------- devices
export KXHD0=$corpus/disk0.img KXHD5=$corpus/disk1.img
expect "kxls h" hd1a: hd1b: hd3: hd7:
expect "kxls hd1" hd1a: hd1b:
expect "kxls " fd0: hd1a: hd1b: hd3: hd7:
expect "kxsuper " fd0: hd1a: hd1b: hd3: hd7:
expect "kxsuper hd3:"
expect "kxsuper -a "
expect_line "kxcwd hd7:/ol" "kxcwd hd7:/old/"
expect_line "kxcat hd1a:/home/ast/Mail/mail.0012" "kxcat hd1a:/home/ast/Mail/mail.0012"
KXCWD=hd3:/ expect "kxsuper " fd0: hd1a: hd1b: hd3: hd7:
KXCWD=hd3:/ expect "kxcwd " fd0: hd1a: hd1b: hd3: hd7: etc/ lib/ include/ src/ bin/ dev/ tmp/
unset KXHD5
KXFD3=$corpus/v2-720k.img expect "kxls " fd0: fd3: hd1a: hd1b: hd3:
KXFD3=$corpus/disk0.img expect "kxls fd" fd0:
unset KXHD0

# ---------------------------------------------------------------- options and other words
expect "kxcat -" -a --help --version -- "-?"
expect "kxcat --v" --version
expect "kxls -" -a -c -d -f -i -l -n -r -s -t -u -1 -F -R -S --help --version -- "-?"
expect "kxcwd -" --help --version -- "-?"
expect "kxpwd -" --help --version -- "-?"
expect "kxpwd "
expect "kxls fd0:/ -"
expect "kxls -- -"
expect_line "kxls -l -- fd0:/u" "kxls -l -- fd0:/usr/"
expect "kxcp -" -a -p -R -v --help --version -- "-?"
(
  cd "$work" && : >out1 && : >out2 && mkdir outdir
  expect "kxcp fd0:/etc/rc ou" out1 out2 outdir
  expect "kxcp -Rv fd0:/etc/rc fd0:/etc/passwd ou" out1 out2 outdir
  expect_line "kxcp -a fd0:/etc/m" "kxcp -a fd0:/etc/motd"
  expect_line "kxcp -v fd0:/etc/rc fd0:/etc/m" "kxcp -v fd0:/etc/rc fd0:/etc/motd"
  exit "$failures"
) || failures=$((failures + $?))
# A tool called by its path asks the kxls beside it.
PATH=/usr/bin:/bin expect_line "$tools/kxcat fd0:/u" "$tools/kxcat fd0:/usr/"
PATH=/usr/bin:/bin expect "kxcat fd0:/u"

# ---------------------------------------------------------------- names that must not act
# The line readline makes when it puts REPLY where the end of LINE's last word was: after a
# quote left open (which it closes behind a single reply), else after the last character of
# COMP_WORDBREAKS outside quotes (the ":" after a device); a blank after a single reply that
# asked for one.
readline_insert() {
  local line=$1 reply=$2 single=$3 i c quote="" open_at=-1 start=0
  local -a quoted=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    quoted[i]=1
    if [[ -n $quote ]]; then
      [[ $c == "$quote" ]] && quote=""
      [[ $quote == '"' && $c == '\' ]] && ((i++)) && quoted[i]=1
    elif [[ $c == '\' ]]; then
      ((i++))
      quoted[i]=1
    elif [[ $c == [\'\"] ]]; then
      quote=$c
      open_at=$i
    else
      quoted[i]=0
    fi
  done
  if [[ -n $quote ]]; then
    start=$((open_at + 1))
  else
    for ((i = ${#line} - 1; i >= 0; i--)); do
      c=${line:i:1}
      if ((quoted[i] == 0)) && [[ $COMP_WORDBREAKS == *"$c"* ]]; then
        start=$((i + 1))
        break
      fi
    done
  fi
  _made=${line:0:start}$reply
  if ((single)); then
    [[ -n $quote ]] && _made+=$quote
    [[ $reply == */ || $reply == */\' || $reply == */\" ]] || _made+=" "
  fi
}

# The arguments the shell reads from LINE, in the empty directory $sandbox (where anything a
# reply let run would leave its file), into _args.
shell_reads() {
  _args=()
  local line=$1
  local -a got
  mapfile -d '' -t got < <(cd "$sandbox" && eval "set -- $line" && printf '%s\0' "$@")
  _args=("${got[@]}")
}

# Whether TEXT holds a byte that is a control character, or none that is not printable.
has_control() {
  local LC_ALL=C
  [[ $1 == *[[:cntrl:]]* ]]
}
all_printable() {
  local LC_ALL=C
  [[ $1 != *[![:print:]]* ]]
}

# expect_completes LINE NAME...: replies that hold no control character, each of which, put in
# place as readline puts it, makes the last argument one of the NAMEs; every NAME reached.
expect_completes() {
  local line=$1 r want last found
  shift
  complete_at_end "$line"
  if ((${#COMPREPLY[@]} == 0)); then
    fail "'$line': no reply"
    return
  fi
  local -A reached=()
  for r in "${COMPREPLY[@]}"; do
    has_control "$r" && fail "'$line': a control character in the reply $(printf %q "$r")"
    readline_insert "$line" "$r" $((${#COMPREPLY[@]} == 1))
    shell_reads "${_made#* }"
    last=${_args[${#_args[@]} - 1]:-}
    found=0
    for want in "$@"; do
      [[ $last == "$want" ]] || continue
      found=1
      reached[$want]=1
    done
    ((found)) || fail "'$line': the reply $(printf %q "$r") makes $(printf %q "$_made"), read as $(printf %q "$last")"
  done
  for want in "$@"; do
    [[ -n ${reached[$want]:-} ]] || fail "'$line': $(printf %q "$want") is not offered"
  done
  local ran
  ran=$(ls -A "$sandbox")
  [[ -z $ran ]] && return
  fail "'$line': running its replies made $ran"
  rm -rf "${sandbox:?}"/*
}

unsafe=$work/unsafe.img
"$writer" "$unsafe" || fail "the image of unsafe names was not written"
sandbox=$work/sandbox
mkdir "$sandbox"
for locale in C C.UTF-8; do
  export LC_ALL=$locale KXFD0=$unsafe
  # The names as kxls offers them, a line end in one written \n and a backslash \\.
  mapfile -t listed < <(kxls --complete-escaped fd0:/ | sed -n 's|^fd0:/||p')
  ((${#listed[@]} == 18)) || fail "$locale: ${#listed[@]} names instead of 18"
  all=()
  dir=""
  for name in "${listed[@]}"; do
    name=${name//\\n/$'\n'}
    name=${name//\\\\/\\}
    all+=("fd0:/$name")
    [[ $name == dir*/ ]] && dir=$name
    stem=${name:0:3}
    printf -v typed '%q' "$stem"
    expect_completes "kxls fd0:/$typed" "fd0:/$name"
    expect_completes "kxcat fd0:/$typed" "fd0:/$name"
    # Typed in quotes the user opened: single, double and ANSI-C.
    if ! has_control "$stem" && all_printable "$stem" && [[ $stem != *\'* ]]; then
      expect_completes "kxls 'fd0:/$stem" "fd0:/$name"
    fi
    if ! has_control "$stem" && all_printable "$stem" && [[ $stem != *[\"\$\`\\\!]* ]]; then
      expect_completes "kxls \"fd0:/$stem" "fd0:/$name"
    fi
    if [[ $typed == \$\'*\' ]]; then
      typed=${typed#\$\'}
      expect_completes "kxls fd0:\$'/${typed%\'}" "fd0:/$name"
    fi
  done
  expect_completes "kxls fd0:/" "${all[@]}"
  # A directory, then on into it behind the reply.
  complete_at_end "kxls fd0:/di"
  readline_insert "kxls fd0:/di" "${COMPREPLY[0]:-}" 1
  expect_completes "${_made}in" "fd0:/${dir}inner"$'\e[1m'
done
unset LC_ALL KXFD0
# A name with a blank, typed in the quotes it needs.
KXFD0=$sample expect_completes "kxcat 'fd0:/doc/wi" "fd0:/doc/with space.txt"
KXFD0=$sample expect_completes "kxcat \"fd0:/doc/wi" "fd0:/doc/with space.txt"

# ---------------------------------------------------------------- every directory of the corpus
# For every directory that a manifest records, the completion of "device:dir/" offers every
# entry, directories and links that lead to directories marked, and nothing else.
unset KXFD0 KXHD0 KXHD5 KXCWD
declare -A type_of target_of
while IFS=$'\t' read -r fs path type ino mode nlink uid gid size atime mtime ctime extra; do
  type_of[$fs$'\t'$path]=$type
  [[ $type == symlink ]] && target_of[$fs$'\t'$path]=$extra
done <"$corpus/records.tsv"
# The type of what PATH of file system FS names, links followed by the manifest's targets.
type_at() {
  local fs=$1 path=$2 depth=${3:-0} type
  type=${type_of[$fs$'\t'$path]:-}
  if [[ $type == symlink ]] && ((depth < 40)); then
    local target=${target_of[$fs$'\t'$path]} parts=() part
    [[ $target != /* ]] && target=${path%/*}/$target
    IFS=/ read -r -a names <<<"$target"
    for part in "${names[@]}"; do
      case $part in
        "" | .) ;;
        ..) ((${#parts[@]})) && unset "parts[-1]" ;;
        *) parts+=("$part") ;;
      esac
    done
    local joined
    joined=$(IFS=/; printf '/%s' "${parts[*]}")
    [[ $joined == / ]] || joined=${joined%/}
    type_at "$fs" "$joined" $((depth + 1))
    return
  fi
  printf '%s' "$type"
}
checked=0
while IFS=$'\t' read -r fs image var device _; do
  while IFS=$'\t' read -r rfs path type ino mode nlink uid gid size atime mtime ctime extra; do
    [[ $rfs == "$fs" && $type == dir ]] || continue
    dir=${path%/}/
    want=()
    if [[ -n $extra ]]; then
      IFS=/ read -r -a names <<<"$extra"
      for name in "${names[@]}"; do
        entry=$dir$name
        [[ $(type_at "$fs" "${dir%/}/$name") == dir ]] && entry+=/
        want+=("$(printf '%q' "$entry")")
      done
    fi
    declare -x "$var=$corpus/$image"
    expect "kxls $device:$dir" "${want[@]}"
    unset "$var"
    checked=$((checked + 1))
  done <"$corpus/records.tsv"
done <"$corpus/filesystems.tsv"
((checked > 100)) || fail "only $checked directories of the corpus checked"

if ((failures)); then
  echo "$failures completion checks failed" >&2
  exit 1
fi
echo "completion: all checks passed ($checked corpus directories)"

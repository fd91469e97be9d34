#!/usr/bin/env bash
# Drives the bash completion of the kx tools as the shell does at a TAB: COMP_LINE,
# COMP_POINT, COMP_WORDS and COMP_CWORD set for a command line, the completion function
# called, COMPREPLY checked, on the corpus images and the sample floppy.
#
# Usage: completion_test.sh COMPLETION_SCRIPT TOOL_DIR CORPUS_DIR SAMPLE_IMAGE
set -u
script=$1 tools=$2 corpus=$3 sample=$4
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
KXFD0=$sample expect_line "kxcat 'fd0:/doc/w" "kxcat 'fd0:/doc/with\\ space.txt"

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

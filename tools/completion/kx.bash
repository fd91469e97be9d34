# Bash completion of the kx tools: their options, the Minix devices of the drive variables
# that are set (KXFD0..KXFD9, KXHD0, KXHD5), and Minix paths read from the images themselves
# through kxls --complete.

# Splits the command line up to the cursor as the shell will: _kx_words gets the words before
# the one being typed, _kx_cur that word, both without their quotes. COMP_WORDS cannot serve:
# the shell cuts it at every ":", and a location holds one. What readline replaces by a reply
# is the end of the word: after a quote that is still open (_kx_quote tells which: ', " or $'),
# else after the last break character outside quotes (the ":" after a device); _kx_keep gets
# the part of the word before it, without quotes.
_kx_split_line() {
  local line=${COMP_LINE:0:COMP_POINT} c quote="" word="" started=0 i keep="" keep_at_quote=""
  _kx_words=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else word+=$c; fi
    elif [[ $quote == "\$'" ]]; then
      if [[ $c == "'" ]]; then
        quote=""
      elif [[ $c == '\' ]]; then
        _kx_ansi_escape "${line:i+1}"
        word+=$_kx_char
        ((i += _kx_used))
      else
        word+=$c
      fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      elif [[ $c == '\' && ${line:i+1:1} == [\"\\\$\`] ]]; then
        ((i++))
        word+=${line:i:1}
      else
        word+=$c
      fi
    elif [[ $c == '\' ]]; then
      ((i++))
      word+=${line:i:1}
      started=1
    elif [[ $c == '$' && ${line:i+1:1} == "'" ]]; then
      quote="\$'"
      keep_at_quote=$word
      ((i++))
      started=1
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
      keep_at_quote=$word
      started=1
    elif [[ $c == [[:space:]] ]]; then
      if ((started)); then
        _kx_words+=("$word")
        word=""
        keep=""
        started=0
      fi
    else
      word+=$c
      started=1
      [[ $COMP_WORDBREAKS == *"$c"* ]] && keep=$word
    fi
  done
  _kx_cur=$word
  _kx_quote=$quote
  if [[ -n $quote ]]; then _kx_keep=$keep_at_quote; else _kx_keep=$keep; fi
}

# The character that the escape after a "\" inside $'...' stands for: _kx_char, and in
# _kx_used the number of characters after the "\" that make it.
_kx_ansi_escape() {
  local text=$1 c=${1:0:1} digits
  _kx_used=1
  case $c in
    a) _kx_char=$'\a' ;;
    b) _kx_char=$'\b' ;;
    e | E) _kx_char=$'\e' ;;
    f) _kx_char=$'\f' ;;
    n) _kx_char=$'\n' ;;
    r) _kx_char=$'\r' ;;
    t) _kx_char=$'\t' ;;
    v) _kx_char=$'\v' ;;
    [0-7])
      digits=${text:0:3}
      digits=${digits%%[!0-7]*}
      _kx_used=${#digits}
      printf -v _kx_char "\\$digits"
      ;;
    x)
      digits=${text:1:2}
      digits=${digits%%[!0-9a-fA-F]*}
      if [[ -n $digits ]]; then
        _kx_used=$((1 + ${#digits}))
        printf -v _kx_char "\\x$digits"
      else
        _kx_char='\x'
      fi
      ;;
    \\ | \' | \" | \?) _kx_char=$c ;;
    "") _kx_char='\' _kx_used=0 ;;
    *) _kx_char="\\$c" ;;
  esac
}

# _kx_q gets `text` as it is to be inserted where readline puts a reply: after the open quote
# `quote` (', " or $'), or outside quotes. The reply never holds a control character itself,
# and nothing in it is expanded: what is unsafe inside the quote is closed out of it, quoted
# as printf %q quotes it, and the quote is opened again.
_kx_quote_for() {
  local quote=$1 text=$2 i c q
  _kx_q=""
  if [[ -z $quote ]]; then
    printf -v _kx_q '%q' "$text"
    return
  fi
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if [[ $c != [[:print:]] ]]; then
      printf -v q '%q' "$c"
      if [[ $quote == "\$'" ]]; then
        q=${q#"\$'"}
        _kx_q+=${q%"'"}
      else
        _kx_q+="$quote$q$quote"
      fi
    elif [[ $quote == "'" && $c == "'" ]]; then
      _kx_q+="'\\''"
    elif [[ $quote == '"' && $c == '!' ]]; then
      _kx_q+='"\!"'
    elif [[ $quote == '"' && $c == [\"\\\$\`] ]]; then
      _kx_q+="\\$c"
    elif [[ $quote == "\$'" && $c == [\\\'] ]]; then
      _kx_q+="\\$c"
    else
      _kx_q+=$c
    fi
  done
}

_kx_complete() {
  local tool=${1##*/} lister=kxls
  # A tool called by its path asks the kxls beside it.
  [[ $1 == */* ]] && lister=${1%/*}/kxls
  COMPREPLY=()
  _kx_split_line
  local cur=$_kx_cur arg i nargs=0 options=1
  for ((i = 1; i < ${#_kx_words[@]}; i++)); do
    arg=${_kx_words[i]}
    if ((options)) && [[ $arg == -?* ]]; then
      [[ $arg == -- ]] && options=0
      # kxmount's -o takes the next word.
      [[ $tool == kxmount && $arg == -o ]] && ((i++))
      continue
    fi
    options=0
    ((nargs++))
  done

  if ((options)) && [[ $cur == -* ]]; then
    local -a words=(--help --version -- "-?")
    case $tool in
      kxls) words=(-a -c -d -f -i -l -n -r -s -t -u -1 -F -R -S "${words[@]}") ;;
      kxcp) words=(-a -p -R -v "${words[@]}") ;;
      kxcat | kxsuper) words=(-a "${words[@]}") ;;
      kxmount) words=(-f -d -o "${words[@]}") ;;
      kxmkdir) words=(-p "${words[@]}") ;;
      kxrm) words=(-r -f "${words[@]}") ;;
    esac
    local w
    for w in "${words[@]}"; do
      [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
    return 0
  fi

  case $tool in
    kxpwd) return 0 ;;
    kxsuper)
      # -a scans every disk and takes nothing more.
      ((nargs == 0)) || return 0
      for arg in "${_kx_words[@]:1}"; do [[ $arg == -a ]] && return 0; done
      ;;
    kxcwd) ((nargs == 0)) || return 0 ;;
    kxmount)
      # FUSE's options are not offered; after the Minix directory comes the mount point.
      ((${#_kx_words[@]} > 1)) && [[ ${_kx_words[${#_kx_words[@]} - 1]} == -o ]] && return 0
      if ((nargs == 1)); then
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
      fi
      ((nargs == 0)) || return 0
      ;;
    kxcp)
      # After the first Minix path come more of them or the host path last: a word with a
      # device is taken as Minix, any other as the host's.
      if ((nargs > 0)) && [[ $cur != *:* ]]; then
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
      fi
      ;;
  esac
  [[ $tool == kxsuper && $cur == *:* ]] && return 0

  # The listing is taken whole and cut here: read line by line from a pipe, a directory of
  # thousands of names would cost the shell a read per byte. Its lines are escaped, so that
  # names holding a line end come through too.
  local out
  case $tool in
    kxsuper) out=$("$lister" --complete-escaped "$cur" 2>/dev/null | grep -e ':$') ;;
    kxcwd | kxmount) out=$("$lister" --complete-escaped "$cur" 2>/dev/null | grep -e '[/:]$') ;;
    *) out=$("$lister" --complete-escaped "$cur" 2>/dev/null) ;;
  esac
  [[ -n $out ]] || return 0
  local -
  set -f
  local -a raw
  local IFS=$'\n' e decoded j c
  # shellcheck disable=SC2206
  raw=($out)
  IFS=$' \t\n'
  if [[ $out == *\\* ]]; then
    for i in "${!raw[@]}"; do
      e=${raw[i]}
      [[ $e == *\\* ]] || continue
      decoded=""
      for ((j = 0; j < ${#e}; j++)); do
        c=${e:j:1}
        if [[ $c == '\' ]]; then
          ((j++))
          if [[ ${e:j:1} == n ]]; then decoded+=$'\n'; else decoded+=${e:j:1}; fi
        else
          decoded+=$c
        fi
      done
      raw[i]=$decoded
    done
  fi
  # Each reply takes the place of what readline replaces: the word after what it keeps (every
  # location offered begins with the word typed).
  local -a tails=("${raw[@]#"$_kx_keep"}")
  # Names the shell would take apart are inserted quoted.
  local plain='[:alnum:]_./:+,@%=-' quoted=0 nospace=0 all
  printf -v all '%s' "${tails[@]}"
  if [[ -z $_kx_quote && $all != *[!$plain]* ]]; then
    COMPREPLY=("${tails[@]}")
  else
    for e in "${tails[@]}"; do
      if [[ -n $_kx_quote || $e == *[!$plain]* ]]; then
        _kx_quote_for "$_kx_quote" "$e"
        [[ $_kx_q == "$e" ]] || quoted=1
        COMPREPLY+=("$_kx_q")
      else
        COMPREPLY+=("$e")
      fi
    done
  fi
  # Replies quoted in different ways share no beginning that readline could insert: the
  # beginning that the names share is offered alone, as the shell inserts it for plain ones.
  if ((quoted && ${#tails[@]} > 1)); then
    local common=${tails[0]}
    for e in "${tails[@]:1}"; do
      while [[ $e != "$common"* ]]; do common=${common:0:${#common}-1}; done
    done
    local typed=${cur#"$_kx_keep"}
    if ((${#common} > ${#typed})); then
      _kx_quote_for "$_kx_quote" "$common"
      COMPREPLY=("$_kx_q")
      nospace=1
    fi
  fi
  ((${#COMPREPLY[@]} == 1)) && [[ ${tails[0]} == *[/:] ]] && nospace=1
  ((nospace)) && compopt -o nospace 2>/dev/null
  return 0
}

complete -F _kx_complete kxls kxcat kxcp kxcwd kxpwd kxsuper kxmount kxmkdir kxrm kxrmdir kxmv

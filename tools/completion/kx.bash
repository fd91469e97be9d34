# Bash completion of the kx tools: their options, the Minix devices of the drive variables
# that are set (KXFD0..KXFD9, KXHD0, KXHD5), and Minix paths read from the images themselves
# through kxls --complete.

# Splits the command line up to the cursor as the shell will: _kx_words gets the words before
# the one being typed, _kx_cur that word, both without their quotes. COMP_WORDS cannot serve:
# the shell cuts it at every ":", and a location holds one.
_kx_split_line() {
  local line=${COMP_LINE:0:COMP_POINT} c quote="" word="" started=0 i
  _kx_words=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else word+=$c; fi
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
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
      started=1
    elif [[ $c == [[:space:]] ]]; then
      if ((started)); then
        _kx_words+=("$word")
        word=""
        started=0
      fi
    else
      word+=$c
      started=1
    fi
  done
  _kx_cur=$word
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
  # thousands of names would cost the shell a read per byte.
  local out
  case $tool in
    kxsuper) out=$("$lister" --complete "$cur" 2>/dev/null | grep -e ':$') ;;
    kxcwd) out=$("$lister" --complete "$cur" 2>/dev/null | grep -e '[/:]$') ;;
    *) out=$("$lister" --complete "$cur" 2>/dev/null) ;;
  esac
  [[ -n $out ]] || return 0
  local -
  set -f
  local IFS=$'\n'
  # shellcheck disable=SC2206
  COMPREPLY=($out)
  # The shell replaces only what follows the word's last ":" when ":" breaks words.
  if [[ $COMP_WORDBREAKS == *:* && $cur == *:* ]]; then
    local lead=${cur%"${cur##*:}"}
    COMPREPLY=("${COMPREPLY[@]#"$lead"}")
  fi
  # Names the shell would take apart are inserted quoted.
  local plain=$'\n''[:alnum:]_./:+,@%=-'
  if [[ $out == *[!$plain]* ]]; then
    local q
    for i in "${!COMPREPLY[@]}"; do
      printf -v q '%q' "${COMPREPLY[i]}"
      COMPREPLY[i]=$q
    done
  fi
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *[/:] ]]; then
    compopt -o nospace 2>/dev/null
  fi
  return 0
}

complete -F _kx_complete kxls kxcat kxcp kxcwd kxpwd kxsuper

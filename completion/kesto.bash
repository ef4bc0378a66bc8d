# bash completion for kesto, kesto_heal and kesto_mount.
# Installed by `cmake --install` into share/bash-completion/completions.

_kesto() {
  local cur prev words cword
  _init_completion -s || return

  case $prev in
    -C)
      _filedir -d
      return ;;
    --files-from|--exclude-from|-X)
      _filedir
      return ;;
    -e)
      COMPREPLY=($(compgen -W '0 1 2 3 4 5 6 7' -- "$cur"))
      return ;;
    -B|--block-size|-r|-j|--threads|--exclude|--newer|--older|--year)
      return ;;
  esac

  # The mode letter decides what follows.
  local mode= w
  for w in "${words[@]:1}"; do
    case $w in
      -c|-t|-T|-x|-P|-R) mode=${w#-} ;;
      --protect) mode=P ;;
      --repair) mode=R ;;
    esac
  done

  if [[ $cur == -* ]]; then
    local common='-j --threads -q --quiet --help --version'
    case $mode in
      c) COMPREPLY=($(compgen -W "$common -e -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 -r -C -B --block-size
           --no-solid -v --verbose --exclude --exclude-from -X --files-from --null
           --one-file-system --numeric-owner" -- "$cur")) ;;
      t) COMPREPLY=($(compgen -W "$common -v --verbose --json --newer --older --year
           --files-from --null --numeric-owner" -- "$cur")) ;;
      T) COMPREPLY=($(compgen -W "$common -v --verbose --json" -- "$cur")) ;;
      x) COMPREPLY=($(compgen -W "$common -C -f --keep-setid -v --verbose --newer --older --year
           --files-from --null --numeric-owner --no-same-owner" -- "$cur")) ;;
      P) COMPREPLY=($(compgen -W "$common -r" -- "$cur")) ;;
      R) COMPREPLY=($(compgen -W "$common" -- "$cur")) ;;
      *) COMPREPLY=($(compgen -W '-c -t -T -x -P -R --protect --repair --help --version' -- "$cur")) ;;
    esac
    return
  fi

  # The first operand is the archive; -c then takes paths, -t and -x selectors.
  local operands=0 i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -C|-e|-r|-j|-B|-X|--threads|--block-size|--exclude|--exclude-from|--files-from|--newer|--older|--year)
        ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  if ((operands == 0)); then
    _filedir kesto
  else
    _filedir
  fi
}
complete -F _kesto kesto

_kesto_heal() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    -e|--ecc|--rs) COMPREPLY=($(compgen -W '0 1 2 3 4 5 6 7' -- "$cur")); return ;;
    -o) _filedir kesto; return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-e --ecc --rs -o' -- "$cur"))
  else
    _filedir kesto
  fi
}
complete -F _kesto_heal kesto_heal

_kesto_mount() {
  local cur prev words cword
  _init_completion || return
  case $prev in
    -o|-cache) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-f -o -cache -h --help --version' -- "$cur"))
  else
    _filedir
  fi
}
complete -F _kesto_mount kesto_mount

# Bash completion for talvox. The candidates come from the program itself
# (`talvox __complete WORD...`), so they follow its commands and options.
_talvox() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local IFS=$'\n'
  local output line files=0
  local -a words=()
  output=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" 2>/dev/null) || return 0
  for line in $output; do
    if [[ $line == @files ]]; then files=1; else words+=("$line"); fi
  done
  COMPREPLY=($(compgen -W "${words[*]}" -- "$cur"))
  if ((files)) && [[ $cur != -* ]]; then
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -f -- "$cur"))
  fi
  return 0
}
complete -F _talvox talvox talvox.exe

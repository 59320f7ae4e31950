#!/usr/bin/env python3
"""kelo-ctl's bash completion and manual page know every command and option
that kelo-ctl's own help lists.

Usage: check-completion.py KELO_CTL COMPLETION MANPAGE
       check-completion.py --service KELO_CTL COMPLETION

Runs the completion function in bash (with stand-ins for the two helpers of
the bash-completion package it uses) for the first word and for the options
of every command, and compares what it offers with the commands and long
options that 'kelo-ctl --help' and 'kelo-ctl COMMAND --help' print; with
bash-completion installed, also checks that its loader finds the file in a
prefix named by XDG_DATA_DIRS. With --service, run under 'kelo-sim run',
it checks what the completion asks of the service: channel names and
settings keys.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

LOADER = '/usr/share/bash-completion/bash_completion'

STUBS = r'''
_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
                     words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
_filedir() { COMPREPLY=(FILE); }
'''


def complete(script, words):
    """What the completion offers for the last of @words."""
    program = STUBS + 'source %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\n_kelo_ctl\n' \
        'printf "%%s\\n" "${COMPREPLY[@]}"\n' % (
            script, ' '.join("'%s'" % w for w in words), len(words) - 1)
    r = subprocess.run(['bash', '-c', program], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError('completion of %r failed: %s' % (words, r.stderr))
    return set(r.stdout.split())


def help_of(kelo_ctl, *args):
    return subprocess.run([kelo_ctl, *args, '--help'], capture_output=True, text=True,
                          check=True).stdout


def found_in_prefix(script):
    """Whether bash-completion's loader finds the file installed below a
    prefix of its own, named by XDG_DATA_DIRS, and it completes there."""
    with tempfile.TemporaryDirectory() as prefix:
        folder = os.path.join(prefix, 'share', 'bash-completion', 'completions')
        os.makedirs(folder)
        shutil.copy(script, os.path.join(folder, 'kelo-ctl'))
        program = 'source %s\nexport XDG_DATA_DIRS=%s/share:/usr/share\n' \
            '__load_completion kelo-ctl || exit 3\ncomplete -p kelo-ctl\n' % (LOADER, prefix)
        r = subprocess.run(['bash', '-c', program], capture_output=True, text=True)
        return r.returncode == 0 and '_kelo_ctl' in r.stdout


def check_service(kelo_ctl, script):
    """Channel names and settings keys, asked of the running service."""
    failures = []
    for words, expected in [([kelo_ctl, 'channel', ''], {'0', '1', '2', 'view0', 'view1', 'input1'}),
                            ([kelo_ctl, 'channel', 'v'], {'view0', 'view1'}),
                            ([kelo_ctl, 'snapshot', '-c', 'in'], {'input1'}),
                            ([kelo_ctl, 'channel', 'view0', 'set', 'r'], {'rotation='}),
                            ([kelo_ctl, 'channel', '0', 'set', 'mirror=true', 'cr'], {'crop='})]:
        offered = complete(script, words)
        if offered != expected:
            failures.append('%s offers %s, not %s' % (' '.join(words[1:]), sorted(offered),
                                                     sorted(expected)))
    return failures


def main():
    if sys.argv[1] == '--service':
        failures = check_service(*sys.argv[2:4])
        for f in failures:
            print('FAIL: ' + f)
        return 1 if failures else 0
    kelo_ctl, script, manpage = sys.argv[1:4]
    failures = []
    if os.path.exists(LOADER) and not found_in_prefix(script):
        failures.append('bash-completion does not find the file in a prefix of XDG_DATA_DIRS')
    commands = re.findall(r'^  (\w+) ', help_of(kelo_ctl).split('Commands:')[1], re.M)
    offered = complete(script, ['kelo-ctl', ''])
    man = open(manpage).read().replace('\\-', '-')
    for command in commands:
        if command not in offered:
            failures.append('command %s is not completed' % command)
        if not re.search(r'^\.(?:TP\n)?\.B[IR]? "?%s\b' % command, man, re.M) and \
                '.BR %s ' % command not in man and '.BI "%s ' % command not in man:
            failures.append('command %s is not in the manual page' % command)

    cases = {c: ['kelo-ctl', c, '-'] for c in commands if c not in ('channel', 'stream', 'map')}
    cases.update({'channel': ['kelo-ctl', 'channel', '0', 'info', '-'],
                  'stream': ['kelo-ctl', 'stream', '1', 'info', '-'],
                  'map decode': ['kelo-ctl', 'map', 'decode', '-'],
                  'map encode': ['kelo-ctl', 'map', 'encode', '-']})
    for name, words in cases.items():
        options = set(re.findall(r'(--[a-z][a-z-]*)', help_of(kelo_ctl, *name.split())))
        missing = options - complete(script, words)
        if missing:
            failures.append('%s: %s not completed' % (name, ', '.join(sorted(missing))))
        for option in options - {'--help'}:
            if option not in man:
                failures.append('%s: %s is not in the manual page' % (name, option))

    for words, expected in [(['kelo-ctl', 'snapshot', '--format', ''], 'planar-rgb'),
                            (['kelo-ctl', 'channels', '--kind', 'v'], 'view'),
                            (['kelo-ctl', 'record', '-o', ''], 'FILE'),
                            (['kelo-ctl', 'stream', '3', 'k'], 'keyframe'),
                            (['kelo-ctl', 'map', ''], 'decode')]:
        if expected not in complete(script, words):
            failures.append('%s does not offer %s' % (' '.join(words), expected))

    for f in failures:
        print('FAIL: ' + f)
    if not failures:
        print('completion and manual page know %d commands' % len(commands))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())

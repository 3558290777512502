"""``python -m cornex_gym.cli``: the ``cornex-gym`` command."""

import sys

from cornex_gym.cli.main import main

if __name__ == "__main__":
    sys.exit(main())

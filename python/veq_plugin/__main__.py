import sys

from veq_plugin.cli import main

sys.exit(main())

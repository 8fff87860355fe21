"""`python -m analytic_quorvin`: see analytic_quorvin.cli."""

import sys

from analytic_quorvin.cli import main

sys.exit(main())

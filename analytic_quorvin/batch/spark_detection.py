"""Telling a Spark DataFrame apart without importing pyspark, an optional dependency."""

import sys


def is_spark_dataframe(data):
    """True for a Spark DataFrame (classic or Spark Connect); pyspark is loaded already when it is one."""
    sql = sys.modules.get("pyspark.sql")
    return sql is not None and isinstance(data, sql.DataFrame)
